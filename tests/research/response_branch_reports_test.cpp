// Response branches over the small response hands: the stage renames of the
// seeded chain, the seed lineages of certified outcomes, the branch panels
// with the original counts beside them, the branch controls and the
// publication re-check.

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/projections/stat_research_projection.hpp"
#include "quill_mark/reports/report_service.hpp"
#include "quill_mark/research/response_branch_reports.hpp"
#include "quill_mark/research/response_episode_reports.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "spots/response_hands.hpp"
#include "support/error_text.hpp"

namespace response_branch_reports_test {

using nlohmann::json;
using nlohmann::ordered_json;
namespace branches = qm::response_branch_reports;
namespace summaries = qm::response_episode_reports;

// The renaming must work on whole tokens: the stages context_population and research get the
// prefix episode_original_ where they are defined and where they are read, while the literal
// 'research' and the column research_id keep their text. A plain text replacement would change the
// label filter and so the rows. A chain without exactly the expected stage definitions is refused,
// and the message names the stage.
TEST(ResponseBranchStages, OriginalStagesAreRenamedOnceAsTokens) {
    const std::string chain =
        "WITH base AS (SELECT 'research' AS label,1 AS research_id),context_population AS (SELECT * FROM base),"
        "research AS (SELECT * FROM context_population WHERE label='research')";
    EXPECT_EQ(branches::original_stages(chain),
              "WITH base AS (SELECT 'research' AS label,1 AS research_id),episode_original_context_population AS "
              "(SELECT * FROM base),episode_original_research AS (SELECT * FROM episode_original_context_population "
              "WHERE label='research')");

    // The first chain defines research twice and the second has no context_population. The third
    // does define context_population once, but directly after WITH and not after a comma, and it
    // is refused with the same message as a missing stage.
    const struct {
        std::string sql;
        const char* refusal;
    } broken[] = {
        {chain + ",research AS (SELECT * FROM research)", "Research stage contract changed: research"},
        {"WITH base AS (SELECT 1),research AS (SELECT * FROM base)",
         "Research stage contract changed: context_population"},
        {"WITH context_population AS (SELECT 1),research AS (SELECT * FROM context_population)",
         "Research stage contract changed: context_population"},
    };
    for (const auto& c : broken) {
        EXPECT_EQ(qm::testing::error_text([&] { branches::original_stages(c.sql); }), c.refusal) << c.sql;
    }
}

// Runs branch requests against a store with the seven response hands. A branch needs two steps:
// question() asks for one player's exact game, then branch_params() runs the summary for it and
// copies the summary's source revision and hash into the request as pins. The service works on the
// store's connection, so it is declared last and destroyed first.
class ResponseBranches : public ::testing::Test {
protected:
    void SetUp() override {
        (void)qm::testing::sidecars_registered;
        store = std::make_unique<qm::store::Store>(dir.file("hands.sqlite3"), nullptr, false);
        // A failed ASSERT in SetUp makes gtest skip the test body, so no test runs on a partly
        // imported set of hands.
        ASSERT_EQ(qm::testing::import_hands(*store, qm::testing::response_hands()).imported, 7);
        // The revision is read after the import. A service keeps the revision it was built with,
        // so building it earlier would pin the state before the hands.
        service = std::make_unique<qm::report_service::ReportService>(
            *store->db, qm::report_service::ReportServiceOptions{.source_revision = store->read_revision()});
    }

    // Connected analysis needs one account's exact game.
    json question(const std::string& player) {
        const json definition = store->analytics->definition("bet_no_bet_draw_1");
        const std::string hash = qm::hud_manifest::canonical_hash(definition);
        json params = {{"statistic_id", "bet_no_bet_draw_1"},
                       {"version", definition["version"]},
                       {"family", "draw"},
                       {"expected_dataset", "user"},
                       {"expected_database_epoch", store->database_epoch},
                       {"expected_generation", qm::stat_research_projection::generation(*store->db)},
                       {"episode_definition_hash", hash}};
        // The ruleset comes from whichever hand the query returns first, so the imported hands
        // have to share one ruleset for the question to reach them. With no hands the text is
        // empty.
        params.update(qm::testing::response_game(player, store->db->query_text("SELECT ruleset_id FROM hands LIMIT 1").value_or("")));
        return params;
    }

    static json one_stage() {
        // The explicit json::array calls matter: a bare brace list of key and value pairs would be
        // read by nlohmann::json as an object, and stages and path both have to be arrays.
        return {{"schema_version", 2},
                {"population", "opportunities"},
                {"stages", json::array({{{"path", json::array()}}})}};
    }

    static json chosen(const char* family, const char* outcome, json selection = one_stage()) {
        // The branch is spelled out in full, with null for no bucket and an empty text for no
        // search, because the controls form a closed set. A test changes one member of this valid
        // form to reach one particular refusal.
        return {{"schema_version", 1},   {"family", family},       {"outcome", outcome},
                {"analysis_selection", std::move(selection)},     {"dimension", "action"},
                {"bucket", nullptr},     {"group_offset", 0},      {"group_limit", 10},
                {"group_search", ""},    {"limit", 10},            {"offset", 0}};
    }

    // The branch request of `player`'s summary.
    json branch_params(const std::string& player, json branch, ordered_json* summary_out = nullptr,
                       const json& extra = json::object()) {
        json params = question(player);
        // The extra members go in before the summary runs, so summary and branch ask the same
        // question. Merged afterwards, they would leave the branch with the hash of a different
        // summary.
        params.update(extra);
        const ordered_json summary = summaries::report(*service, params, false);
        params["expected_episode_source_revision"] = summary["source_revision"];
        params["expected_episode_hash"] = summary["episode_hash"];
        params["episode_branch"] = std::move(branch);
        if (summary_out != nullptr) *summary_out = summary;
        return params;
    }

    qm::testing::TempDir dir;
    std::unique_ptr<qm::store::Store> store;
    std::unique_ptr<qm::report_service::ReportService> service;
};

// A seed holds two positions: the subject's root, which identifies whose decision is studied, and
// a cursor at the event where the certified response ended, from which a branch walks on. After a
// raise the cursor passes to the raiser; after a round checked through it stays with the subject.
// The faced span is filled only when there was something to face.
TEST_F(ResponseBranches, SeedsStartAtTheCertifiedResponseEnd) {
    // Bob's bets: a call then Ann's raise; over the all-in bettor the raise
    // cannot be attributed, so one faced_raise certificate.
    const summaries::Capsule bob = summaries::prepare(*service, question("Bob"));
    const json raised = branches::seeds(bob.certificates, "wager", "faced_raise");
    ASSERT_EQ(raised.size(), 1u);
    const json& seed = raised[0];
    const int64_t hand = qm::testing::row_id_of(*store, "call-raise");
    // Looks up the player's first event of that kind in the hand, so the expectations follow the
    // stored event numbers and not fixed ones. The optional is dereferenced unchecked, so the hand
    // must contain such an event.
    const auto event = [&](const char* player, const char* kind) {
        return std::stoll(*store->db->query_text("SELECT event_index FROM decision_facts WHERE hand_row_id=" +
                                                 std::to_string(hand) + " AND player='" + player + "' AND kind='" +
                                                 kind + "' ORDER BY event_index LIMIT 1"));
    };
    EXPECT_EQ(seed["hand_row_id"], hand);
    EXPECT_EQ(seed["player"], "Bob");
    // The subject and its root are the same bet here because the summary was not walked. They are
    // separate fields since a walked summary can have a subject that lies later than its root.
    EXPECT_EQ(seed["subject_event"], event("Bob", "bet"));
    EXPECT_EQ(seed["root_event"], event("Bob", "bet"));
    EXPECT_EQ(seed["cursor_player"], "Ann");
    EXPECT_EQ(seed["cursor_event"], event("Ann", "raise"));
    EXPECT_EQ(seed["faced_known"], 1);
    // The span is wider than the raise itself: it opens at Cy's call and closes at Ann's raise,
    // which is also the cursor event.
    EXPECT_EQ(seed["faced_start"], event("Cy", "call"));
    EXPECT_EQ(seed["faced_end"], event("Ann", "raise"));

    // Ann's check closes the checked round herself: nothing faced.
    const summaries::Capsule ann = summaries::prepare(*service, question("Ann"));
    const json checked = branches::seeds(ann.certificates, "check", "checked_through");
    ASSERT_EQ(checked.size(), 1u);
    EXPECT_EQ(checked[0]["cursor_player"], "Ann");
    EXPECT_EQ(checked[0]["cursor_event"], checked[0]["subject_event"]);
    // A zero here goes together with null for both ends of the span, where the raise case has a
    // one and both events. Readers can therefore tell "nothing was faced" from a span with real
    // positions.
    EXPECT_EQ(checked[0]["faced_known"], 0);
    EXPECT_TRUE(checked[0]["faced_start"].is_null());
    EXPECT_TRUE(checked[0]["faced_end"].is_null());

    // A certificate listed twice seeds once; a foreign root or an end
    // before the root is refused.
    std::vector<json> doubled = bob.certificates;
    doubled.insert(doubled.end(), bob.certificates.begin(), bob.certificates.end());
    EXPECT_EQ(branches::seeds(doubled, "wager", "faced_raise"), raised);
    json certificate;
    // Keeps the last match, which is enough because the single seed above shows that there is just
    // one root behind this outcome. The copies made from it below each break one rule.
    for (const json& c : bob.certificates)
        if (c["outcome"] == "faced_raise") certificate = c;
    json foreign = certificate;
    // The certificate's subject is Bob, so a root that belongs to Cy would let a branch carry on
    // under another player's identity.
    foreign["original_roots"].push_back({{"player", "Cy"}, {"event_index", 1}, {"stat_hit", 1}});
    json backwards = certificate;
    // Puts the end one event before the root: for a root at event 12 the response would have ended
    // at event 11.
    backwards["end"]["event_index"] = certificate["root"]["event_index"].get<int64_t>() - 1;
    const std::pair<json, const char*> refused[] = {
        {foreign, "A response branch cannot replace its original subject identity"},
        {backwards, "A known response lost its certified subject/end clock"}};
    for (const auto& [c, message] : refused) {
        EXPECT_EQ(qm::testing::error_text([&] { branches::seeds({c}, "wager", "faced_raise"); }), message);
    }
}

// Two sets of numbers stand side by side in the answer. The counts and context_counts are copied
// from the original summary, while the panels and the receipt's current figures describe the
// decisions reached from the seeds. The test first uses a branch that does not move, then one with
// a hop, and checks that only the second set changes.
TEST_F(ResponseBranches, PanelsAnswerFromTheSeedsBesideTheOriginalCounts) {
    ordered_json summary;
    const json params = branch_params("Bob", chosen("wager", "faced_raise"), &summary);
    const ordered_json answer = branches::report(*service, params, false);
    EXPECT_EQ(answer["kind"], "research_response_branch");
    EXPECT_EQ(answer["episode_hash"], summary["episode_hash"]);
    const ordered_json& receipt = answer["branch_receipt"];
    EXPECT_EQ(receipt["cursor_basis"], "certified_response_end");
    // The selected figures count what the chosen outcome supplies before any walk; the current
    // ones below count what is left after the branch's own stages. They are equal here only
    // because the stage has an empty path.
    EXPECT_EQ(receipt["selected_root_anchors"], 1);
    EXPECT_EQ(receipt["selected_subject_decisions"], 1);
    EXPECT_EQ(receipt["selected_hands"], 1);
    // One stage with an empty path keeps every seed as a current root.
    EXPECT_EQ(receipt["current_root_anchors"], 1);
    EXPECT_EQ(receipt["current_subject_decisions"], 1);
    EXPECT_EQ(receipt["current_cursor_events"], 1);
    // The hash is taken over the branch as the answer repeats it. The conversion from ordered_json
    // to json sorts the members, so the order in which they are listed does not enter the hash.
    EXPECT_EQ(receipt["selection_hash"], qm::hud_manifest::canonical_hash(json(answer["episode_branch"])));

    const ordered_json& nested = answer["branch_research"];
    EXPECT_EQ(nested["response_branch_receipt"], receipt);
    EXPECT_EQ(nested["counts"], summary["counts"]);
    EXPECT_EQ(nested["context_counts"], summary["context_counts"]);
    EXPECT_EQ(nested["counts_basis"], "original_statistic_before_response_selection");
    EXPECT_EQ(nested["population"], "opportunities");
    EXPECT_EQ(nested["spot_analysis"]["navigation"]["cursor_role"], "response_end");
    EXPECT_EQ(nested["response_branch_boundaries"].size(), 3u);
    for (const auto& [key, _] : nested.items()) EXPECT_FALSE(key.starts_with("_")) << key;
    // The panels count the one reached decision, not the statistic's roots.
    int64_t grouped = 0;
    for (const auto& entry : nested["dimensions"]) {
        // Each dimension groups the same decisions anew, so adding up more than one of them would
        // count the single decision several times.
        if (entry["id"] != "action") continue;
        for (const auto& group : entry["groups"]) grouped += group["decisions"].get<int64_t>();
    }
    EXPECT_EQ(grouped, 1);
    // Guards the check above: if the statistic had just one opportunity, a sum of 1 could not show
    // whether the panels count the branch or the original roots.
    EXPECT_GT(summary["counts"]["opportunities"].get<int64_t>(), 1);

    // A hop walks on from the raiser's cursor to Bob's own call; the root
    // and its hit bit stay the bet's.
    json walked = one_stage();
    // The second stage takes the cursor to the same actor's next betting decision and accepts only
    // a call in round 1. The first stage stays in front of it because it is the one that selects
    // the seeds.
    walked["stages"].push_back(
        {{"via", {{"operation", "actor_next"}, {"scope", "betting"}, {"bucket", "round 1 call"}}},
         {"path", json::array()}});
    const ordered_json next =
        branches::report(*service, branch_params("Bob", chosen("wager", "faced_raise", walked)), false);
    EXPECT_EQ(next["branch_receipt"]["current_root_anchors"], 1);
    // The hop keeps the number of roots at one, so the receipt's count cannot tell the two
    // branches apart. The branch hash must, as it stands for the walk as well.
    EXPECT_NE(next["branch_receipt"]["branch_hash"], receipt["branch_hash"]);
    // The panels describe the reached decision; the groups stay the
    // subjects' own.
    json buckets = json::array();
    for (const auto& entry : next["branch_research"]["spot_analysis"]["facets"]) {
        if (entry["id"] != "action") continue;
        for (const auto& group : entry["groups"]) buckets.push_back(json(group["bucket"]));
    }
    EXPECT_EQ(buckets, json::array({"call"}));
    // Before the hop the cursor stood at the end of the response, on the raiser's event. After it
    // the cursor is on a decision of the subject, and the role changes with it.
    EXPECT_EQ(next["branch_research"]["spot_analysis"]["navigation"]["cursor_role"], "subject");
    // A bucket the reached decision does not have leaves no current root.
    json other = chosen("wager", "faced_raise", walked);
    // Bob's root is a bet, yet the bucket is tested on the decision reached, which is his call.
    // The result is an ordinary answer with zero roots and not an exception.
    other["bucket"] = "bet";
    EXPECT_EQ(branches::report(*service, branch_params("Bob", other), false)["branch_receipt"]["current_root_anchors"],
              0);
}

TEST_F(ResponseBranches, TheOriginalCoveragePacketsTravelBesideTheBranch) {
    // A numeric literal gives the original question a coverage packet of its
    // own; the branch panels and page carry it with the original counts.
    const json ranged = {{"numeric_constraints",
                          json::array({{{"field", "bet_pot_percent"}, {"lower_bps", 0}, {"upper_bps", nullptr}}})}};
    // Panels and histories are both tried, since the packet has to come through in either form of
    // the answer.
    for (const bool hands : {false, true}) {
        ordered_json summary;
        const ordered_json answer =
            branches::report(*service, branch_params("Bob", chosen("wager", "faced_raise"), &summary, ranged), hands);
        // Stops the test when the summary has no packet. Otherwise the comparison below could hold
        // for two missing values and prove nothing.
        ASSERT_TRUE(summary["numeric_coverage"].is_object()) << summary.dump();
        const ordered_json& nested = answer["branch_research"];
        EXPECT_EQ(nested["numeric_coverage"], summary["numeric_coverage"]) << hands;
        EXPECT_EQ(nested["counts"], summary["counts"]) << hands;
        EXPECT_EQ(nested["context_counts"], summary["context_counts"]) << hands;
        EXPECT_EQ(answer["branch_receipt"]["current_root_anchors"], 1) << hands;
    }
}

// Follows one certificate into the histories page. Each hand lists the certificates behind its
// roots as witnesses, with whatever walk the summary had made, and separately the events at which
// a replay opens. The three requests differ in who walks: nobody, the branch, or the summary. A
// walk in the branch moves the replay target, and a walk in the summary fills prior_navigation;
// the witness's certificate is the bet's in the first two.
TEST_F(ResponseBranches, HistoriesShowTheCertificatesBehindTheirRoots) {
    ordered_json summary;
    const ordered_json answer = branches::report(*service, branch_params("Bob", chosen("wager", "faced_raise"), &summary), true);
    EXPECT_EQ(answer["kind"], "research_response_branch");
    // The summary part lists no histories of its own.
    EXPECT_EQ(answer["hands"], ordered_json::array());
    const ordered_json& page = answer["branch_research"];
    EXPECT_EQ(page["counts"], summary["counts"]);
    EXPECT_EQ(page["response_branch_receipt"], answer["branch_receipt"]);
    for (const auto& [key, _] : page.items()) EXPECT_FALSE(key.starts_with("_")) << key;
    EXPECT_EQ(page["total"], 1);
    ASSERT_EQ(page["hands"].size(), 1u);
    const ordered_json& hand = page["hands"][0];
    const int64_t id = qm::testing::row_id_of(*store, "call-raise");
    EXPECT_EQ(hand["id"], id);
    ASSERT_EQ(hand["response_branch_witnesses"].size(), 1u);
    const ordered_json& witness = hand["response_branch_witnesses"][0];
    EXPECT_EQ(witness["certificate"]["outcome"], "faced_raise");
    EXPECT_EQ(witness["certificate"]["subject"]["hand_row_id"], id);
    // The summary walked nothing: no earlier navigation to show.
    EXPECT_EQ(witness["prior_navigation"], ordered_json::array());
    const std::string net = *store->db->query_text("SELECT net FROM participant_facts WHERE hand_row_id=" +
                                                   std::to_string(id) + " AND player='Bob'");
    // Converted to json before comparing, because ordered_json keeps its members in insertion
    // order and two objects with the same members in another order would differ.
    EXPECT_EQ(json(hand["members"]), json::array({{{"room", "PokerStars"}, {"player", "Bob"}, {"net", std::stoll(net)}}}));
    EXPECT_EQ(hand["net"], std::stoll(net));
    const auto event = [&](const char* kind) {
        // Takes the last event of the kind, unlike the lookup in the seed test, which takes the
        // first. Bob's call is wanted as the answer to the raise, and that is a later event than
        // his bet.
        return std::stoll(*store->db->query_text("SELECT event_index FROM decision_facts WHERE hand_row_id=" +
                                                 std::to_string(id) + " AND player='Bob' AND kind='" + kind +
                                                 "' ORDER BY event_index DESC LIMIT 1"));
    };
    // The replay opens at the research decision: the subject's own bet.
    const ordered_json& targets = hand["replay_targets"];
    EXPECT_EQ(targets["complete"], true);
    ASSERT_EQ(targets["targets"].size(), 1u);
    EXPECT_EQ(targets["targets"][0]["event_index"], event("bet"));
    EXPECT_EQ(targets["targets"][0]["kind"], "bet");

    // Walked on to Bob's own call: the target follows the reached decision
    // while the witness stays the certificate of the bet's root.
    json walked = one_stage();
    walked["stages"].push_back(
        {{"via", {{"operation", "actor_next"}, {"scope", "betting"}, {"bucket", "round 1 call"}}},
         {"path", json::array()}});
    const ordered_json next =
        branches::report(*service, branch_params("Bob", chosen("wager", "faced_raise", walked)), true);
    const ordered_json& reached = next["branch_research"]["hands"].at(0);
    EXPECT_EQ(reached["replay_targets"]["targets"].at(0)["event_index"], event("call"));
    EXPECT_EQ(reached["replay_targets"]["targets"][0]["kind"], "call");
    // The target has moved on to the call, but the certificate must equal the one from the unmoved
    // branch in all its members, since a hop does not alter which response was certified.
    EXPECT_EQ(reached["response_branch_witnesses"].at(0)["certificate"], witness["certificate"]);

    // A summary that walked its own roots shows that walk for the certificate.
    const json connected = {{"expected_source_revision", store->read_revision()},
                            {"expected_definition_hash", question("Bob")["episode_definition_hash"]},
                            {"analysis_selection", one_stage()}};
    // The selection in connected belongs to the summary and not to the branch. branch_params
    // merges it before it runs the summary, so the summary walks its own roots and the branch then
    // starts from that walked result.
    const ordered_json walked_summary =
        branches::report(*service, branch_params("Bob", chosen("wager", "faced_raise"), nullptr, connected), true);
    const ordered_json& prior =
        walked_summary["branch_research"]["hands"].at(0)["response_branch_witnesses"].at(0)["prior_navigation"];
    ASSERT_EQ(prior.size(), 1u);
    EXPECT_EQ(prior[0]["root"]["player"], "Bob");
    EXPECT_EQ(prior[0]["root"]["event_index"], event("bet"));
    EXPECT_EQ(prior[0]["state"], "active");
}

// Each case departs from a valid branch in one point, so each message can be tied to its rule. The
// values 61 and 161 lie beyond the accepted sizes for the group page and the search text.
TEST_F(ResponseBranches, BranchControlsAreClosed) {
    json hits = one_stage();
    hits["population"] = "hits";
    json wrong_family = chosen("check", "faced_raise");
    json extra = chosen("wager", "faced_raise");
    extra["player"] = "Ann";
    json paged = chosen("wager", "faced_raise");
    paged["group_limit"] = 61;
    json searched = chosen("wager", "faced_raise");
    searched["group_search"] = std::string(161, 'a');
    json dimension = chosen("wager", "faced_raise");
    dimension["dimension"] = "seat";
    json depth = chosen("wager", "faced_raise");
    // A generation given as the text "1" is refused with a message of its own, unlike the surplus
    // player member above. The member is thus a known optional control whose value is checked.
    depth["expected_depth_generation"] = "1";
    const std::pair<json, const char*> cases[] = {
        {chosen("wager", "faced_raise", hits),
         "Response branches retain original hit bits separately; current decisions use opportunities"},
        {wrong_family, "Choose one exact certified response outcome"},
        {extra, "Choose the complete certified response branch and its presentation controls"},
        {paged, "Invalid response-episode group_limit"},
        {searched, "Response-branch group search must be a short literal"},
        {dimension, "Choose one existing Research dimension"},
        {depth, "Choose the exact current response-depth generation"},
    };
    for (const auto& [value, message] : cases) {
        EXPECT_EQ(qm::testing::error_text([&] { branches::branch(value); }), message) << value.dump();
    }

    json unpinned = question("Bob");
    unpinned["episode_branch"] = chosen("wager", "faced_raise");
    // The copy still has no pins, so it breaks both rules at once. That it gets the message about
    // HUD research shows that the scope is checked before the pins.
    json hud = unpinned;
    hud["scope"] = "hud";
    EXPECT_EQ(qm::testing::error_text([&] { branches::request(unpinned, false); }),
              "Response branches require their exact captured source and response summary");
    EXPECT_EQ(qm::testing::error_text([&] { branches::request(hud, false); }),
              "Response-branch research is historical only; HUD response summaries and exact histories remain "
              "available");
}

TEST_F(ResponseBranches, PublicationNeedsTheGenerationItWasAnsweredAt) {
    const ordered_json answer = branches::report(*service, branch_params("Bob", chosen("wager", "faced_raise")), false);
    EXPECT_NO_THROW(branches::assert_publication(*store->db, answer));
    // Changes the stored generation directly, without altering any hand. Publication compares the
    // generation as such, so the answer is refused although its figures would come out the same;
    // the value must only differ from the one the answer was made at.
    store->db->exec("UPDATE meta SET value='7' WHERE key='stat_research_generation'");
    try {
        // The answer went through unchanged a moment ago. The refusal must be a ConflictError,
        // since the caller has to ask again and has not sent a malformed request.
        branches::assert_publication(*store->db, answer);
        ADD_FAILURE() << "published after the generation moved";
    } catch (const qm::core::ConflictError& error) {
        EXPECT_STREQ(error.what(), "The response-branch context evidence changed; refresh its exact source");
    }
}

}  // namespace response_branch_reports_test
