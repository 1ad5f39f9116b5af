// Line holding details and line responses over small Five Card Draw hands of
// our own in a real store file: Bob bets after the draw into Ann and Cy, who
// fold, call, raise or show; Ann (the hero, her cards dealt) bets once pat
// and once after an unseen replacement.

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "projections/projection_fixture.hpp"
#include "quill_mark/conditions/holding_composition.hpp"
#include "quill_mark/lines/line_commitments.hpp"
#include "quill_mark/lines/line_tendencies_v2.hpp"
#include "quill_mark/lines/line_tendency_details.hpp"
#include "quill_mark/lines/line_tendency_responses.hpp"
#include "quill_mark/projections/revealed_range_projection.hpp"
#include "quill_mark/reports/report_service.hpp"
#include "quill_mark/statistics/alias_scope.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "lines/line_question.hpp"
#include "spots/response_hands.hpp"
#include "support/error_text.hpp"

namespace line_tendency_details_test {

using nlohmann::json;
using qm::testing::ANN_WINS;
using qm::testing::BOB_LOSES;
using qm::testing::drew;
using qm::testing::ev;
using qm::testing::limped;
using qm::testing::phase;
using qm::testing::response_hand;
using qm::testing::show;
namespace details = qm::line_tendency_details;
namespace responses = qm::line_tendency_responses;
namespace commitments = qm::line_commitments;

// Puts Bob's bet of 2 in front of the given events and lets limped() supply the play before it.
// The hands built this way therefore share their history up to the bet and differ only in the
// answers to it.
json bob_bets(const std::string& id, json after) {
    json events = json::array({ev("bet", "Bob", 2)});
    for (auto& event : after) events.push_back(event);
    return response_hand(id, limped(events));
}

// Ann's cards are dealt, so her holding is known before she acts.
json ann_dealt(const std::string& id, json ann_draw, json after) {
    // Spells out the first round itself, because the deal event with Ann's five cards has to come
    // before her call. Bob and Cy stand pat, so ann_draw is the only thing that can change what is
    // known or how many cards were drawn when she bets.
    json events = {ev("post", "Bob", 1), ev("post", "Cy", 2),
                   json{{"kind", "deal"}, {"actor", "Ann"}, {"cards", {"Ah", "Ad", "Ks", "Kd", "2c"}}},
                   ev("call", "Ann", 2), ev("call", "Bob", 1), ev("check", "Cy"), phase(1), drew("Bob", 0),
                   drew("Cy", 0), std::move(ann_draw), ev("check", "Bob"), ev("check", "Cy"), ev("bet", "Ann", 2)};
    for (auto& event : after) events.push_back(event);
    return response_hand(id, events);
}

// The tests count on these hands. Cy faces Bob's bet five times: one fold, three calls, one raise.
// Ann faces it three times after a call by Cy: two calls, one raise. Bob bets five times; Ann bets
// once pat and twice after drawing one card. Adding a hand or changing an action moves counts,
// shares and line choices in many tests.
json fixture_hands() {
    json hands = json::array({
        // Cy folds, calls twice showing two pairs of nines, raises once.
        bob_bets("cy-folds", {ev("fold", "Cy"), ev("call", "Ann", 2), ANN_WINS, BOB_LOSES, ev("collect", "Ann", 10)}),
        bob_bets("cy-calls-kings", {ev("call", "Cy", 2), ev("call", "Ann", 2), ANN_WINS, BOB_LOSES,
                                    show("Cy", {"9c", "9d", "Kh", "5s", "4c"}), ev("collect", "Ann", 12)}),
        bob_bets("cy-calls-queens", {ev("call", "Cy", 2), ev("call", "Ann", 2), ANN_WINS, BOB_LOSES,
                                     show("Cy", {"9s", "9c", "Qd", "6c", "3h"}), ev("collect", "Ann", 12)}),
        bob_bets("cy-raises", {ev("raise", "Cy", 4), ev("fold", "Ann"), ev("call", "Bob", 2), BOB_LOSES,
                               show("Cy", {"9s", "9c", "Qd", "6c", "3h"}), ev("collect", "Cy", 14)}),
        // Cy calls, then Ann raises Bob's bet.
        bob_bets("call-raise", {ev("call", "Cy", 2), ev("raise", "Ann", 4), ev("call", "Bob", 2), ev("call", "Cy", 2),
                                ANN_WINS, BOB_LOSES, show("Cy", {"8c", "8d", "6h", "5s", "4c"}),
                                ev("collect", "Ann", 18)}),
        ann_dealt("ann-pat", drew("Ann", 0), {ev("fold", "Bob"), ev("fold", "Cy"), ev("return", "Ann", 2),
                                              ev("collect", "Ann", 6)}),
    });
    // Twice the same line: Ann draws one unseen card, bets and shows later.
    for (const char* id : {"ann-pending", "ann-replaced"}) {
        // The draw names the discarded 2c but not the card received, so Ann's fifth card is unseen
        // when she bets and comes to light as 3h at the show. Both hands fall in one line, so a
        // test can edit ann-pending and keep ann-replaced as the unedited companion.
        hands.push_back(ann_dealt(id, json{{"kind", "draw"}, {"actor", "Ann"}, {"draw_count", 1}, {"discard_cards", {"2c"}}},
                                  {ev("fold", "Bob"), ev("call", "Cy", 2), show("Ann", {"Ah", "Ad", "Ks", "Kd", "3h"}),
                                   show("Cy", {"8c", "8d", "6h", "5s", "4c"}), ev("collect", "Ann", 10)}));
    }
    return hands;
}

// Runs the real path on a store file of its own per test: import the hands, take a line summary
// with question(), choose one of its lines with ask(), then send that body to the details or
// responses route.
class LineDetails : public ::testing::Test {
protected:
    void SetUp() override {
        (void)qm::testing::sidecars_registered;
        // The database lives in the test's temporary directory, so edits to stored rows stay
        // within one test.
        store = std::make_unique<qm::store::Store>(dir.file("hands.sqlite3"), nullptr, false);
        const json hands = fixture_hands();
        // Fatal, because the expected counts assume that all the fixture hands are stored; a
        // rejected hand would otherwise show up later as a puzzling share.
        ASSERT_EQ(qm::testing::import_hands(*store, hands).imported, static_cast<int64_t>(hands.size()));
        ASSERT_EQ(qm::testing::query(*store->db, "SELECT 1 FROM hands WHERE status='complete'").size(), hands.size());
        // Built only after the import, so that the revision given to the service already includes
        // the hands.
        service = std::make_unique<qm::report_service::ReportService>(
            *store->db, qm::report_service::ReportServiceOptions{.source_revision = store->read_revision()});
    }

    // A captured round-1 question of `player` with its summary pins.
    json question(const std::string& player, const std::string& mode = "folds") {
        // The question has to carry this store's own epoch, since it is sent to real reports and
        // not only to the request checks.
        json body = qm::testing::line_question("five_card_draw", player, store->database_epoch);
        body["schema_version"] = 2;
        body["round"] = 1;
        body["grouping"] = "full_line";
        body["mode"] = mode;
        body["sort"] = "samples_desc";
        // A bluff question needs a cutoff. Rank 14 asks for a pair of aces or better on the high
        // half, the one component five card draw has.
        if (mode == "bluffs") {
            body["cutoff"] = {{"value_if", "any_component"},
                              {"components", {{{"half", "high"}, {"kind", "high_min_pair"}, {"rank", 14}}}}};
        }
        // The summary is run before the pins are set, because the pins are taken from it. Dumping
        // and parsing gives a plain json value that the tests can compare and keep.
        const json summary = json::parse(qm::line_tendencies_v2::report(*service, body, false).dump());
        body["expected_source_revision"] = summary["source_revision"];
        body["expected_summary_hash"] = summary["summary_hash"];
        // Stored under player plus mode, such as "Annbluffs", where ask() finds it again. Asking
        // the same question a second time replaces the entry, which a test relies on after it has
        // edited the store.
        summaries[player + mode] = summary;
        return body;
    }

    // The body asking for the details (or responses) of the line whose row
    // `pick` chooses in the question's summary.
    template <typename Pick>
    json ask(const json& q, Pick pick, const char* expected) {
        // question() must have run for this player and mode first, since it fills the entry read
        // here.
        const json& summary = summaries[q["population"]["player"].get<std::string>() + q["mode"].get<std::string>()];
        for (const json& line : summary["lines"]) {
            // The first matching row wins, so the condition given must single out a line or accept
            // only lines that serve the test equally well.
            if (pick(line)) {
                // Details and responses take the same body apart from the name of the hash member,
                // which `expected` supplies. Hash and selection start as null, the form of a first
                // report request.
                return {{"schema_version", 1},       {"question", q},
                        {"line_id", line["line_id"]}, {"source_commitment", line["source_commitment"]},
                        {expected, nullptr},          {"selection", nullptr}};
            }
        }
        // Not fatal in itself: the test goes on with a null body, but the dumped summary shows
        // which lines there were to choose from.
        ADD_FAILURE() << summary.dump();
        return {};
    }

    // Rewrites the stored context of Ann's bet in hand `id` to `expression`.
    void edit_bet_context(const std::string& id, const std::string& expression) {
        // The expression is SQL and may read the old value through the column name. The inner
        // query finds the event index of Ann's bet, since she has other decisions in the same hand
        // that must stay untouched.
        store->db->exec("UPDATE stat_research_decisions SET context=" + expression +
                        " WHERE player='Ann' AND hand_row_id=(SELECT id FROM hands WHERE hand_id='" + id +
                        "') AND event_index IN (SELECT event_index FROM decision_facts WHERE "
                        "hand_row_id=stat_research_decisions.hand_row_id AND player='Ann' AND kind='bet')");
        // Read before the DELETE below, which would replace the count. Exactly one row proves that
        // the hand id and the bet were found.
        ASSERT_EQ(store->db->changes(), 1);
        // The edit queued the hand again; its stored row stands as edited.
        store->db->exec("DELETE FROM stat_research_pending WHERE hand_row_id=(SELECT id FROM hands WHERE hand_id='" +
                        id + "')");
    }

    // False asks for the report on the line, true for a page of its source hands; the second needs
    // the detail hash and a selection in the body.
    json run_details(const json& body, bool hands = false) {
        return json::parse(details::report(*service, body, hands).dump());
    }
    json run_responses(const json& body, bool hands = false) {
        return json::parse(responses::report(*service, body, hands).dump());
    }

    // The order of these members matters. They are destroyed from the bottom up, so the service
    // goes before the store whose database it uses, and the store closes before its directory is
    // removed.
    qm::testing::TempDir dir;
    std::unique_ptr<qm::store::Store> store;
    std::unique_ptr<qm::report_service::ReportService> service;
    std::map<std::string, json> summaries;
};

// Whether a line's prior steps hold a one-card draw.
bool replaced(const json& line) {
    // Enough to tell Ann's two betting lines apart: Bob and Cy draw no cards in those hands, so a
    // one-card draw in the prefix is hers.
    for (const json& step : line["prefix"]) {
        if (step["action"]["kind"] == "draw" && step["action"]["draw_count"] == 1) return true;
    }
    return false;
}

// Returns a pointer into the given result, or nullptr when no group has the label. The result must
// outlive the pointer, so don't pass a temporary.
const json* group_labelled(const json& result, const std::string& label) {
    for (const json& group : result["groups"]) {
        if (group["label"] == label) return &group;
    }
    return nullptr;
}

// Follows one line of five decisions through all three denominators: decisions with known cards,
// all decisions, and the decisions of a single group.
TEST_F(LineDetails, AFoldLineGroupsHoldingsPerActionWithExplicitDenominators) {
    const json q = question("Cy");
    // Cy's line facing Bob's bet with both opponents live.
    const json body = ask(q, [](const json& line) { return line["opportunities"] == 5; }, "expected_detail_hash");
    const json result = run_details(body);
    EXPECT_EQ(result["kind"], "line_tendency_details");
    // Cy shows his cards in the four hands where he calls or raises. The fold shows nothing, so it
    // is the one unknown.
    EXPECT_EQ(result["coverage"], (json{{"opportunities", 5}, {"known_at_action", 0}, {"later_reveal_unchanged", 4},
                                        {"unknown", 1}}));
    ASSERT_EQ(result["actions"].size(), 3u);
    EXPECT_EQ(result["actions"][2], (json{{"action", "raise"}, {"opportunities", 1}, {"known_at_action", 0},
                                          {"later_reveal_unchanged", 1}, {"unknown", 0}}));
    // Two pairs of nines with other kickers share one group; the unknown group is last.
    ASSERT_EQ(result["groups"].size(), 3u) << result["groups"].dump();
    // Three of the five decisions are a pair of nines: two calls and the raise. That is 3 of 4
    // known, or 75 percent, and 3 of 5 overall, or 60 percent.
    const json& nines = result["groups"][0];
    EXPECT_EQ(nines["label"], "Pair \u00b7 9");
    EXPECT_EQ(nines["decisions"], 3);
    EXPECT_EQ(nines["later_reveal_unchanged"], 3);
    EXPECT_EQ(nines["share_known"], 75.0);
    EXPECT_EQ(nines["share_all"], 60.0);
    // The only fold has unknown cards. Among known folds there is nothing to divide by, so that
    // share is null, while 0 of 1 among all folds is a true zero. The group itself has three
    // decisions, so its action share is also zero and not null.
    const json& fold_cell = nines["actions"][0];
    EXPECT_EQ(fold_cell["decisions"], 0);
    EXPECT_EQ(fold_cell["known_denominator"], 0);
    EXPECT_EQ(fold_cell["all_denominator"], 1);
    EXPECT_TRUE(fold_cell["share_known"].is_null());
    EXPECT_EQ(fold_cell["share_all"], 0.0);
    EXPECT_EQ(fold_cell["action_share"], 0.0);
    // The two shares agree by chance. Known calls number three, two with nines and one with
    // eights; the nines group also has three decisions, two of them calls. Both give 2 of 3,
    // rounded to six decimals.
    const json& call_cell = nines["actions"][1];
    EXPECT_EQ(call_cell["decisions"], 2);
    EXPECT_EQ(call_cell["known_denominator"], 3);
    EXPECT_EQ(call_cell["share_known"], 66.666667);
    EXPECT_EQ(call_cell["action_share"], 66.666667);
    EXPECT_EQ(result["groups"][1]["label"], "Pair \u00b7 8");
    // Decisions with unknown cards can't be a part of the known ones, so share_known is null here
    // by rule. They still count among all: 1 of 5 is 20 percent.
    const json& unknown = result["groups"][2];
    EXPECT_EQ(unknown["bucket"], "unknown");
    EXPECT_EQ(unknown["label"], "Unknown cards");
    EXPECT_TRUE(unknown["share_known"].is_null());
    EXPECT_TRUE(unknown["actions"][0]["share_known"].is_null());
    EXPECT_EQ(unknown["share_all"], 20.0);
    EXPECT_EQ(result["holding_reasons"].size(), 1u);
    // One holding leaf for each decision of the line, the unknown one included, so the count
    // matches the opportunities.
    EXPECT_EQ(result["holding_commitment"]["leaf_count"], 5);
    EXPECT_EQ(result["definition"]["hash"], details::definition_hash());
    EXPECT_EQ(result["generations"].size(), 3u);

    // The same request with its hash repeats; a stale hash is refused.
    json pinned = body;
    // The hash is not part of what it covers: sending it back gives the same hash again, while any
    // other value is taken as a sign that the evidence has moved.
    pinned["expected_detail_hash"] = result["detail_hash"];
    EXPECT_EQ(run_details(pinned)["detail_hash"], result["detail_hash"]);
    pinned["expected_detail_hash"] = std::string(64, 'a');
    EXPECT_EQ(qm::testing::error_text([&] { run_details(pinned); }),
              "The line holding details changed; reopen its source sample");
}

TEST_F(LineDetails, AMemberlessActionHasZeroCountsAndNullShares) {
    // Ann's line facing Bob's bet after Cy called: she calls twice and raises once, never folds.
    const json q = question("Ann");
    // Three decisions mark the line where Cy has called before Ann acts; her lines after his fold
    // and after his raise have one each.
    const json body = ask(q, [](const json& line) { return line["opportunities"] == 3; }, "expected_detail_hash");
    const json result = run_details(body);
    // Fold keeps its row although nobody folded, so a reader can rely on the actions and their
    // positions in this line.
    EXPECT_EQ(result["actions"][0], (json{{"action", "fold"}, {"opportunities", 0}, {"known_at_action", 0},
                                          {"later_reveal_unchanged", 0}, {"unknown", 0}}));
    for (const json& group : result["groups"]) {
        const json& fold = group["actions"][0];
        // No fold took place, so both fold denominators are zero and the shares are null rather
        // than zero.
        EXPECT_TRUE(fold["share_known"].is_null());
        EXPECT_TRUE(fold["share_all"].is_null());
        // The action share divides by the decisions of the group. It is a real zero for a group
        // with members, and null for the empty unknown group checked below.
        if (group["decisions"] > 0) {
            EXPECT_EQ(fold["action_share"], 0.0) << group.dump();
        }
    }
    // Every member known: the unknown group is still there, empty and last.
    const json& unknown = result["groups"].back();
    EXPECT_EQ(unknown["bucket"], "unknown");
    EXPECT_EQ(unknown["decisions"], 0);
    for (const json& cell : unknown["actions"]) EXPECT_TRUE(cell["action_share"].is_null());
}

// Covers the two evidence states of Ann's own bets: cards fully known when she bet, and a
// replacement card not yet known even though the hand is shown later.
TEST_F(LineDetails, ABluffLineListsItsAnchorAloneAndPendingCardsStayUnknown) {
    json q = question("Ann", "bluffs");
    // Of her two betting lines this takes the one without a one-card draw, where she bet on the
    // five cards dealt to her.
    const json pat = ask(q, [](const json& line) { return !replaced(line); },
                         "expected_detail_hash");
    const json result = run_details(pat);
    // In a bluff line the bet itself is what is examined, so there are no fold, call or raise rows
    // beside it.
    ASSERT_EQ(result["actions"].size(), 1u);
    EXPECT_EQ(result["actions"][0]["action"], "bet");
    EXPECT_EQ(result["coverage"]["known_at_action"], 1);
    EXPECT_EQ(result["groups"][0]["state"], "known");
    EXPECT_EQ(result["groups"][0]["known_at_action"], 1);

    json hands = pat;
    hands["expected_detail_hash"] = result["detail_hash"];
    // The detail hash is in place, so the refusal is about the choice of action: "call" is a real
    // action but not one this line contains.
    hands["selection"] = {{"bucket", nullptr}, {"action", "call"}, {"basis", "all"}, {"limit", 5}, {"offset", 0}};
    EXPECT_EQ(qm::testing::error_text([&] { run_details(hands, true); }), "This action is outside the captured line");
    hands["selection"]["action"] = "bet";
    // A well-formed bucket hash that no group of the result has. The form passes and the lookup in
    // the captured groups refuses it.
    hands["selection"]["bucket"] = std::string(64, 'b');
    EXPECT_EQ(qm::testing::error_text([&] { run_details(hands, true); }), "Choose one captured holding group");

    // One context still waits for its replacement card: unknown with its
    // pending state, although the later show is certified unchanged.
    const auto reveals = qm::testing::query(
        *store->db, "SELECT classification FROM revealed_range_decisions d JOIN hands h ON h.id=d.hand_row_id WHERE "
                    "h.hand_id='ann-pending' AND d.player='Ann' AND d.event_index IN (SELECT event_index FROM "
                    "decision_facts WHERE hand_row_id=h.id AND player='Ann' AND kind='bet')");
    // Makes sure the hand does have a certified reveal before the edit. Without this, the unknown
    // result below could come from a missing show instead of the pending card.
    ASSERT_EQ(reveals.size(), 1u);
    EXPECT_EQ(qm::testing::text_of(reveals[0][0]), "unchanged_complete");
    // Unknown is set to 0 along with pending 1, so the pending count alone has to keep the holding
    // from being taken as known.
    edit_bet_context("ann-pending", "json_set(context,'$.pending_replacements',1,'$.unknown_count',0)");
    // Asked again after the edit, so that the summary, its pins and the line commitment are taken
    // from the store as it now stands.
    q = question("Ann", "bluffs");
    const json pending = ask(q, [](const json& line) { return replaced(line); },
                             "expected_detail_hash");
    const json unseen = run_details(pending);
    // The line has two bets. The edited one is unknown; its companion ann-replaced still gets its
    // cards from the later show.
    EXPECT_EQ(unseen["coverage"]["unknown"], 1);
    EXPECT_EQ(unseen["coverage"]["later_reveal_unchanged"], 1);
    EXPECT_EQ(unseen["holding_reasons"], (json{{"pending_replacements", 1}}));

    json page = pending;
    page["expected_detail_hash"] = unseen["detail_hash"];
    // The unknown group is selected by the word "unknown" in place of a hash, and a null action
    // means no limit on the action.
    page["selection"] = {{"bucket", "unknown"}, {"action", nullptr}, {"basis", "unknown"}, {"limit", 5}, {"offset", 0}};
    const json listed = run_details(page, true);
    ASSERT_EQ(listed["hands"].size(), 1u);
    const json& witness = listed["hands"][0]["line_tendency"]["holding_witness"];
    EXPECT_EQ(witness["state"], "pending");
    EXPECT_EQ(witness["reason"], "pending_replacements");
    EXPECT_EQ(witness["context"]["pending_replacements"], 1);
    // The reveal exists but was not used, so the witness leaves it out instead of showing cards
    // that the result didn't rest on.
    EXPECT_TRUE(witness["observation"].is_null());
}

TEST_F(LineDetails, AnOversizedContextCountsAsAbsent) {
    // Valid JSON one byte over the bound: read as no context at all.
    edit_bet_context("ann-pending", "json_set(context,'$.pad',printf('%.*c',1048576-length(context)-8,'x'))");
    // Confirms the size before it is relied on. The new member costs nine characters besides its
    // padding: comma, quoted name, colon and two quotes. With padding of 1048576 minus the old
    // length minus 8, the total is 1048576 plus 1.
    const auto length = qm::testing::query(*store->db, "SELECT max(length(context)) FROM stat_research_decisions");
    ASSERT_EQ(std::get<int64_t>(length[0][0]), 1048577);
    const json q = question("Ann", "bluffs");
    const json result = run_details(ask(q, replaced, "expected_detail_hash"));
    // The reason is the same as for a context that isn't there, not an error for the whole report.
    // The other bet of the line keeps its later reveal.
    EXPECT_EQ(result["holding_reasons"], (json{{"holding_context_unavailable", 1}}));
    EXPECT_EQ(result["coverage"]["later_reveal_unchanged"], 1);
}

// Does what a client can do with a returned hand: rebuild both leaves from the page alone and
// check them against the commitments it already holds.
TEST_F(LineDetails, SourceHandsProveTheirHoldingAgainstTheCommitment) {
    const json q = question("Cy");
    json body = ask(q, [](const json& line) { return line["opportunities"] == 5; }, "expected_detail_hash");
    const json result = run_details(body);
    const json* nines = group_labelled(result, "Pair \u00b7 9");
    ASSERT_NE(nines, nullptr);
    body["expected_detail_hash"] = result["detail_hash"];
    // Two calls belong to the group, so offset 1 with limit 1 gives the second. The total still
    // counts both, independent of the page.
    body["selection"] = {{"bucket", (*nines)["bucket"]}, {"action", "call"}, {"basis", "all"}, {"limit", 1}, {"offset", 1}};
    const json page = run_details(body, true);
    EXPECT_EQ(page["total"], 2);
    ASSERT_EQ(page["hands"].size(), 1u);
    const json& decision = page["hands"][0]["line_tendency"];
    // All members must match what was hashed for the summary, so the prefix is hashed again here
    // from the steps the page returned instead of being copied.
    const json source_leaf = {{"line_id", body["line_id"]},
                              {"hand_id", page["hands"][0]["id"]},
                              {"source_digest", decision["proof"]["source_digest"]},
                              {"actor", decision["actor"]},
                              {"event_index", decision["event_index"]},
                              {"source_order", decision["source_order"]},
                              {"round", decision["round"]},
                              {"classification", decision["classification"]},
                              {"full_prefix_hash", qm::hud_manifest::canonical_hash(decision["full_prefix"])}};
    EXPECT_TRUE(commitments::verify_source_proof(source_leaf, body["source_commitment"], decision["prefix_proof"]));
    const json& witness = decision["holding_witness"];
    // The parent hash chains this leaf to the source leaf above. A holding can't be moved to
    // another decision without changing the hash, and the witness hash covers the cards and the
    // evidence.
    const json holding_leaf = {{"parent_leaf_hash", commitments::source_leaf_hash(source_leaf)},
                               {"action", "call"},
                               {"bucket", witness["bucket"]},
                               {"basis", witness["basis"]},
                               {"witness_hash", qm::hud_manifest::canonical_hash(witness)}};
    EXPECT_EQ(witness["basis"], "later_reveal_unchanged");
    // Both trees place a decision at the same index, so the holding tree follows the order of the
    // source tree.
    EXPECT_EQ(decision["holding_proof"]["leaf_index"], decision["prefix_proof"]["leaf_index"]);
    EXPECT_TRUE(commitments::verify_holding_proof(holding_leaf, result["holding_commitment"], decision["holding_proof"]));
}

TEST_F(LineDetails, AnotherCapturedMembershipIsAConflict) {
    const json q = question("Cy");
    json body = ask(q, [](const json& line) { return line["opportunities"] == 5; }, "expected_detail_hash");
    // Still a well-formed root, so the request check lets it pass and the difference is found only
    // when the line's members are read from the store.
    body["source_commitment"]["root"] = std::string(64, 'c');
    for (const bool responses_route : {false, true}) {
        json sent = body;
        if (responses_route) {
            // The responses route has its own hash member, and its request refuses a body with the
            // wrong member set, so the name has to be exchanged first.
            sent.erase("expected_detail_hash");
            sent["expected_response_hash"] = nullptr;
        }
        try {
            // Reaching the next statement means that a request for a different set of decisions
            // was answered. Only the conflict type is caught; a plain request error would escape
            // and fail the test.
            responses_route ? run_responses(sent) : run_details(sent);
            ADD_FAILURE() << "another membership was answered";
        } catch (const qm::alias_scope::AliasScopeConflict& conflict) {
            EXPECT_STREQ(conflict.what(), responses_route ? "The selected line membership changed; reopen its responses"
                                                          : "The selected line membership changed; reopen its details");
        }
    }
}

// These checks look at the body alone: details::request takes no service, so a refusal here comes
// before any reading of the store.
TEST_F(LineDetails, RequestsAreRefusedInOrder) {
    const json q = question("Cy");
    const json good = ask(q, [](const json& line) { return line["opportunities"] == 5; }, "expected_detail_hash");
    struct Case {
        const char* name;
        std::function<void(json&)> edit;
        bool hands;
        const char* message;
    };
    // The rows follow the order of the checks, from the member set through the pins, line and
    // commitment to the selection. "hands without hash" needs no edit, as the body from ask()
    // already has a null hash.
    const std::vector<Case> cases = {
        {"extra member", [](json& b) { b["limit"] = 1; }, false, "Choose the complete selected line holding request"},
        {"schema", [](json& b) { b["schema_version"] = true; }, false, "Unsupported line details schema"},
        {"uncaptured", [](json& b) { b["question"]["expected_summary_hash"] = nullptr; }, false,
         "Line details require the captured original source and summary"},
        {"line", [](json& b) { b["line_id"] = "ABC"; }, false, "Choose one captured line"},
        {"root", [](json& b) { b["source_commitment"]["root"] = 1; }, false, "Invalid captured line source root"},
        {"count", [](json& b) { b["source_commitment"]["leaf_count"] = 0; }, false, "Invalid captured line source count"},
        {"hash", [](json& b) { b["expected_detail_hash"] = "x"; }, false, "Invalid captured line details hash"},
        {"selection on report", [](json& b) { b["selection"] = json::object(); }, false,
         "Use the holding source endpoint for a hand selection"},
        {"hands without hash", [](json&) {}, true, "Holding source hands require their captured details"},
        {"bucket",
         [](json& b) {
             // "Pair" is a word from a label. A bucket is chosen by null, by "unknown" or by its
             // hash, never by what the reader sees. The hash is filled in so that the check gets
             // as far as the selection.
             b["expected_detail_hash"] = std::string(64, 'a');
             b["selection"] = {{"bucket", "Pair"}, {"action", nullptr}, {"basis", "all"}, {"limit", 1}, {"offset", 0}};
         },
         true, "Choose an exact holding group"},
        {"basis",
         [](json& b) {
             // The bucket and action are null, which is allowed, so the basis is the only fault:
             // the accepted word is "all", not "any".
             b["expected_detail_hash"] = std::string(64, 'a');
             b["selection"] = {{"bucket", nullptr}, {"action", nullptr}, {"basis", "any"}, {"limit", 1}, {"offset", 0}};
         },
         true, "Choose a recorded action and holding evidence"},
        {"limit",
         [](json& b) {
             b["expected_detail_hash"] = std::string(64, 'a');
             b["selection"] = {{"bucket", nullptr}, {"action", nullptr}, {"basis", "all"}, {"limit", 26}, {"offset", 0}};
         },
         true, "Invalid holding source page limit"},
    };
    for (const Case& c : cases) {
        json body = good;
        c.edit(body);
        EXPECT_EQ(qm::testing::error_text([&] { details::request(body, c.hands); }), c.message) << c.name;
    }
    // The responses request is shown to accept its own plain body first. The later refusal then
    // rests on the selection, whose classification is not one of the recorded names.
    json responses_body = good;
    responses_body.erase("expected_detail_hash");
    responses_body["expected_response_hash"] = nullptr;
    EXPECT_NO_THROW(responses::request(responses_body, false));
    responses_body["expected_response_hash"] = std::string(64, 'a');
    responses_body["selection"] = {{"classification", "folded"}, {"limit", 1}, {"offset", 0}};
    EXPECT_EQ(qm::testing::error_text([&] { responses::request(responses_body, true); }),
              "Choose one recorded response or evidence state");
}

// ---- The holding decision of one member ----

json context(json cards, int unknown = 0, int pending = 0) {
    // Event 12 and order 7 are the same numbers the table test passes to resolve_holding. They are
    // how a context proves that it belongs to the decision asked about.
    return {{"source_event", 12}, {"source_order", 7},        {"cards", std::move(cards)},
            {"unknown_count", unknown}, {"pending_replacements", pending}};
}

json shown(json cards) {
    // A reveal at event 20 for the decision at event 12 in round 1, with no cards drawn in
    // between. Tests spoil one member at a time to see the certificate fail.
    return {{"source_kind", "show"},     {"reveal_end_event", 20}, {"source_event", 20},
            {"selected_event", 12},      {"selected_round", 1},    {"classification", "unchanged_complete"},
            {"positive_draws", 0},       {"cards", std::move(cards)}};
}

// Shows which evidence wins and in what order it is examined: first whether the context fits the
// decision, then pending cards, then cards known at the time, and only then a later reveal.
TEST(LineHoldingKnowledge, ResolveHoldingDecidesEachBasisAndReason) {
    const json game = {{"family", "draw"}, {"variant", "five_card_draw"}, {"ruleset_id", "legacy.five_card_draw.v1"}};
    const json four = {"9c", "9d", "Kh", "5s"};
    const json full = {"9c", "9d", "Kh", "5s", "4c"};
    // The order is null instead of 7, so the context can't be matched to the decision, and the
    // good reveal beside it doesn't help.
    json other_order = context(four, 1);
    other_order["source_order"] = nullptr;
    // The classification still says unchanged, but one card was drawn. The count has to be checked
    // as well as the word.
    json drawn = shown(full);
    drawn["positive_draws"] = 1;
    json exchanged = shown(full);
    exchanged["classification"] = "exchanged_before_reveal";
    struct Case {
        const char* name;
        json context;
        json observation;
        const char* basis;
        const char* state;
        json reason;
    };
    // The pending row comes with a complete, unspoiled reveal and still stays unknown. The
    // contradiction row swaps 5s for 6s: Cy held 5s at the decision, so five shown cards without
    // it can't be the same hand. An empty context with five unknown cards contradicts nothing, so
    // the reveal alone decides.
    const std::vector<Case> cases = {
        {"no context", nullptr, shown(full), "unknown", "unavailable", "holding_context_unavailable"},
        {"another clock", other_order, shown(full), "unknown", "unavailable", "holding_context_unavailable"},
        {"known at the action", context(full), nullptr, "known_at_action", "known", nullptr},
        {"pending replacement", context(four, 0, 1), shown(full), "unknown", "pending", "pending_replacements"},
        {"no reveal", context(four, 1), nullptr, "unknown", "partial", "no_certified_reveal"},
        {"exchanged", context(four, 1), exchanged, "unknown", "partial", "exchanged_before_reveal"},
        {"drew before the reveal", context(four, 1), drawn, "unknown", "partial", "reveal_certificate_unavailable"},
        {"short reveal", context(four, 1), shown(four), "unknown", "partial", "reveal_cards_unavailable"},
        {"reveal lacks a held card", context(four, 1), shown({"9c", "9d", "Kh", "6s", "4c"}), "unknown", "partial",
         "reveal_contradicts_known_cards"},
        {"certified reveal", context(four, 1), shown(full), "later_reveal_unchanged", "known", nullptr},
        {"nothing known before", context(json::array(), 5), shown(full), "later_reveal_unchanged", "known", nullptr},
    };
    for (const Case& c : cases) {
        // The last three arguments are the event, the source order and the round of the decision;
        // context() and shown() are built to agree with them.
        const json knowledge = details::resolve_holding(c.context, c.observation, game, 12, 7, 1);
        EXPECT_EQ(knowledge["basis"], c.basis) << c.name;
        EXPECT_EQ(knowledge["state"], c.state) << c.name;
        EXPECT_EQ(knowledge["reason"], c.reason) << c.name;
        // An observation is kept only where the result rests on it. A reveal that was refused is
        // not passed on, and the reason stands in its place.
        const bool revealed = knowledge["basis"] == "later_reveal_unchanged";
        EXPECT_EQ(knowledge["observation"].is_null(), !revealed) << c.name;
    }
}

TEST(LineHoldingKnowledge, GroupsKeepPrincipalRanksAndTheirGoldenBucket) {
    const json pin = qm::holding_composition::pin_for("draw", "five_card_draw", "legacy.five_card_draw.v1");
    EXPECT_EQ(pin["contract_hash"], "2be1bce15f4233d10f8cc760b06f949e03f6042a143a8da78f1e38cdbc391199");
    // Classifies five cards and reduces the outcome to a group, the same two steps for each
    // holding compared below.
    auto group_of = [&](json cards) {
        const json detail = qm::holding_composition::classify(json{{"cards", std::move(cards)}}, "draw",
                                                              "five_card_draw", "legacy.five_card_draw.v1");
        return details::descriptor(detail, pin);
    };
    const json kings = group_of({"9c", "9d", "Kh", "5s", "4c"});
    // Both hands are a pair of nines; the name refers to the king beside it. Kickers and suits are
    // left out, so king-five-four and queen-six-three land in one group.
    EXPECT_EQ(kings, group_of({"9s", "9c", "Qd", "6c", "3h"}));
    EXPECT_EQ(kings["components"], (json{{{"half", "high"},
                                          {"category", "pair"},
                                          {"ranks", {9}},
                                          {"qualifies", true},
                                          {"label", "Pair \u00b7 9"},
                                          {"card_count", nullptr}}}));
    // The bucket is what a client sends back to select a group, so the literal guards against a
    // silent change of its form.
    EXPECT_EQ(kings["bucket"], "f24d38a1cd491e1539fab6841c9b4b1b95517f4365b7f9e8ac3a1c601d9e7947");
    // The rank of the pair does count: eights and nines share the category but not the group.
    EXPECT_NE(group_of({"8h", "8s", "Qd", "6c", "3h"})["bucket"], kings["bucket"]);
}

TEST(LineHoldingKnowledge, DefinitionsArePinned) {
    // Served in results and folded into hashes clients echo back.
    EXPECT_EQ(details::definition_hash(), "41c2851cf394999230f3d2f84653ca676656c086c6c9eb0e96d408762145d6c9");
    EXPECT_EQ(responses::definition_hash(), "3688f174798905c80fead50947c3cb1099a056fc450c1271ad6886d1fc825d9b");
    // The details contract contains the hash of the version 2 line definition, so a change there
    // can't leave this contract as it was.
    EXPECT_EQ(details::contract()["parent_definition"], qm::line_tendencies_v2::definition_hash());
    EXPECT_EQ(responses::contract()["source"]["leaf_fields"].size(), 6u);
}

// ---- Responses ----

TEST_F(LineDetails, FoldAndCallRootsAreNotApplicableAndRaisesAreClassified) {
    // In a fold question the decisions are answers to a bet. Only a raise is itself a wager that
    // others can respond to; folds and calls have no response to measure.
    const json q = question("Cy");
    const json body = ask(q, [](const json& line) { return line["opportunities"] == 5; }, "expected_response_hash");
    const json result = run_responses(body);
    // Of Cy's five decisions, the fold and the three calls are not applicable and the raise is the
    // one wager root. Known and not applicable add up to the opportunities.
    EXPECT_EQ(result["coverage"], (json{{"opportunities", 5}, {"known", 1}, {"calculating", 0}, {"unavailable", 0},
                                        {"not_applicable", 4}, {"wager_roots", 1}, {"wager_not_applicable", 0}}));
    EXPECT_EQ(result["root_actions"], (json{{{"action", "fold"}, {"decisions", 1}},
                                            {{"action", "call"}, {"decisions", 3}},
                                            {{"action", "raise"}, {"decisions", 1}}}));
    // Bob called the raise and nobody raised again. The percent is over wager roots, 1 of 1, and
    // not over the five decisions.
    EXPECT_EQ(result["outcomes"][1], (json{{"classification", "called_without_raise"},
                                           {"decisions", 1},
                                           {"denominator", 1},
                                           {"percent", 100.0}}));
    EXPECT_EQ(result["reasons"], (json{{{"state", "not_applicable"}, {"reason", "unsupported_root_action"},
                                        {"decisions", 4}}}));
    // A fold question doesn't use later reveals to form its line, so its responses don't depend on
    // that generation; the bluff question further down does.
    EXPECT_FALSE(result["generations"].contains("revealed"));

    // The fold and call roots page under "not_applicable" with a proved witness.
    json page = body;
    page["expected_response_hash"] = result["response_hash"];
    page["selection"] = {{"classification", "not_applicable"}, {"limit", 25}, {"offset", 0}};
    const json listed = run_responses(page, true);
    EXPECT_EQ(listed["total"], 4);
    for (const json& hand : listed["hands"]) {
        const json& decision = hand["line_tendency"];
        const json& witness = decision["response_witness"];
        // A witness is still supplied for these decisions, but its certificate names no family,
        // since there was no wager to follow.
        EXPECT_EQ(witness["certificate"]["family"], nullptr);
        EXPECT_NE(decision["action"], "raise");
        EXPECT_EQ(decision["response_proof"]["leaf_index"], decision["prefix_proof"]["leaf_index"]);
    }

    // Ann never raises Bob's bet after Cy folded: no wager root, no percent.
    const json ann = question("Ann");
    // Ann has two lines without a raise, a call after Cy's fold and a fold after his raise. Either
    // one serves, since only the absence of a wager matters here.
    const json no_raise = run_responses(
        ask(ann, [](const json& line) { return line["raises"] == 0; }, "expected_response_hash"));
    EXPECT_EQ(no_raise["coverage"]["wager_roots"], 0);
    EXPECT_EQ(no_raise["root_actions"].size(), 3u);
    // With no wager root the denominator is zero, so each percent is null instead of a misleading
    // zero.
    for (const json& row : no_raise["outcomes"]) EXPECT_TRUE(row["percent"].is_null()) << row.dump();
}

TEST_F(LineDetails, AMultiwayBetCalledThenRaisedFacedARaise) {
    // Bob's five bets form one line. In three hands the bet is only called; in two someone raises,
    // once Cy directly and once Ann after Cy's call. The call that came first doesn't settle the
    // second case, so the shares are 3 and 2 of 5, and no bet was folded to by both.
    const json q = question("Bob", "bluffs");
    const json result =
        run_responses(ask(q, [](const json& line) { return line["opportunities"] == 5; }, "expected_response_hash"));
    EXPECT_EQ(result["root_actions"], (json{{{"action", "bet"}, {"decisions", 5}}}));
    EXPECT_EQ(result["coverage"]["known"], 5) << result["reasons"].dump();
    EXPECT_EQ(result["outcomes"][0]["decisions"], 0);
    EXPECT_EQ(result["outcomes"][1]["decisions"], 3);
    EXPECT_EQ(result["outcomes"][2]["decisions"], 2);
    EXPECT_EQ(result["outcomes"][2]["percent"], 40.0);
    EXPECT_TRUE(result["generations"].contains("revealed"));
    EXPECT_NO_THROW(responses::assert_publication(*store->db, result));
}

// Percentages are published only when all wagers are resolved. Ten known and one calculating give
// 10 over 11, and although both counts are shown the percent stays null, because the open case
// could still fall into any outcome.
TEST(LineResponseAccounting, OneUnresolvedWagerWithholdsEveryPercent) {
    const json known = {{"state", "known"}, {"reason", nullptr}, {"outcome", "called_without_raise"}};
    responses::Tally tally;
    for (int i = 0; i < 10; ++i) responses::record(tally, "bet", known);
    responses::record(tally, "bet", {{"state", "calculating"}, {"reason", "causal_projection_pending"}, {"outcome", nullptr}});
    const json rows = responses::outcome_rows(tally);
    EXPECT_EQ(rows[1]["decisions"], 10);
    EXPECT_EQ(rows[1]["denominator"], 11);
    for (const json& row : rows) EXPECT_TRUE(row["percent"].is_null());
    // A wager that is not applicable (no live opponent) withholds them too.
    responses::Tally alone;
    responses::record(alone, "raise", known);
    responses::record(alone, "bet", {{"state", "not_applicable"}, {"reason", "no_actionable_opponent"}, {"outcome", nullptr}});
    // Here the wager is settled as not applicable instead of pending, but it has no outcome, so a
    // percent over both wagers would be just as incomplete.
    EXPECT_EQ(alone.coverage.at("wager_not_applicable"), 1);
    EXPECT_TRUE(responses::outcome_rows(alone)[1]["percent"].is_null());

    struct Case {
        const char* action;
        json certificate;
        const char* message;
    };
    // record() refuses combinations that contradict themselves: a known response with a reason or
    // on a fold, an unresolved one with an empty reason, and a call that claims to be waiting for
    // a response when it can only be not applicable.
    const std::vector<Case> refused = {
        {"check", known, "Unsupported recorded line response"},
        {"bet", {{"state", "settled"}, {"reason", nullptr}, {"outcome", nullptr}}, "Unsupported recorded line response"},
        {"fold", known, "Invalid known line response"},
        {"bet", {{"state", "known"}, {"reason", "x"}, {"outcome", "faced_raise"}}, "Invalid known line response"},
        {"bet", {{"state", "unavailable"}, {"reason", ""}, {"outcome", nullptr}},
         "An unresolved line response must retain its reason"},
        {"call", {{"state", "calculating"}, {"reason", "pending"}, {"outcome", nullptr}},
         "A non-wager cannot acquire a wager response"},
    };
    for (const Case& c : refused) {
        // A new tally per row, so that nothing counted before can influence the refusal.
        responses::Tally any;
        EXPECT_EQ(qm::testing::error_text([&] { responses::record(any, c.action, c.certificate); }), c.message)
            << c.certificate.dump();
    }
}

// Publication compares a finished result with the store as it is now. Both results are made first;
// then one generation at a time is moved to see which result notices.
TEST_F(LineDetails, PublicationHoldsEveryGenerationAndDefinition) {
    const json q = question("Cy");
    const json detail = run_details(ask(q, [](const json& line) { return line["opportunities"] == 5; }, "expected_detail_hash"));
    const json response =
        run_responses(ask(q, [](const json& line) { return line["opportunities"] == 5; }, "expected_response_hash"));
    EXPECT_NO_THROW(details::assert_publication(*store->db, detail));
    EXPECT_NO_THROW(responses::assert_publication(*store->db, response));
    json extra = response;
    // The hash in the definition is left as it was. The added member alone is refused, so the
    // definition is compared as a whole.
    extra["definition"]["criterion_hash"] = "x";
    EXPECT_EQ(qm::testing::error_text([&] { responses::assert_publication(*store->db, extra); }),
              "The line response definition changed; reopen the exact line");
    // Only the later-reveal generation moves: the fold-mode details fail,
    // the fold-mode responses (which never read reveals) still publish.
    store->db->exec("UPDATE meta SET value=CAST(value AS INTEGER)+1 WHERE key='" +
                    std::string(qm::revealed_range_projection::GENERATION_KEY) + "'");
    // The details took Cy's cards from later shows, so a new reveal generation may mean other
    // holdings and the result has to be asked for again.
    EXPECT_EQ(qm::testing::error_text([&] { details::assert_publication(*store->db, detail); }),
              "Line holding evidence changed; reopen the exact line");
    EXPECT_NO_THROW(responses::assert_publication(*store->db, response));
    // Now the wager generation moves, which the responses do depend on. The earlier success and
    // this refusal together show that each generation is compared on its own.
    store->db->exec("UPDATE meta SET value=CAST(value AS INTEGER)+1 WHERE key='causal_wager_generation'");
    EXPECT_EQ(qm::testing::error_text([&] { responses::assert_publication(*store->db, response); }),
              "Version 2 line decision, wager or holding evidence changed; refresh the exact question");
}

}  // namespace line_tendency_details_test
