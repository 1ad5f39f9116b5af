// Both single-draw sizing reports over small no-limit Five Card Draw hands
// of our own, imported into a real store file: Ann folds first, Bob (small
// blind, first to act after the draw) and Cy (big blind) play it out.

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "lines/sizing_hands.hpp"
#include "projections/projection_fixture.hpp"
#include "quill_mark/lines/sizing_responses.hpp"
#include "quill_mark/lines/sizing_tells.hpp"
#include "quill_mark/reports/report_service.hpp"
#include "quill_mark/statistics/alias_scope.hpp"
#include "support/error_text.hpp"

namespace sizing_reports_test {

using nlohmann::json;
using qm::testing::fixture_sizing_hands;
using qm::testing::three_way;
using qm::testing::value_bet;
namespace st = qm::sizing_tells;
namespace sr = qm::sizing_responses;

// A report-route request of either report (tells add their cutoff).
json request_body(const std::string& player, const json& epoch) {
    // Members that do not apply are sent as null and not left out, because a request with a
    // missing or extra member is refused. The selection and the two expected pins stay null for a
    // report; a test that opens sample hands fills them in from an earlier report.
    return {{"schema_version", 1},
            {"filters",
             {{"family", "draw"},
              {"variant", "five_card_draw"},
              {"ruleset_id", "legacy.five_card_draw.v1"},
              {"currency", "USD"},
              {"unit_scale", 100}}},
            {"population", {{"kind", "account"}, {"room", "PokerStars"}, {"player", player}}},
            {"selection", nullptr},
            {"expected_dataset", "user"},
            {"expected_database_epoch", epoch},
            {"expected_source_revision", nullptr},
            {"expected_summary_hash", nullptr}};
}

// Each test gets its own temporary store with the eight fixture hands and a report service over
// it. The expected counts in the tests follow from these hands, so adding or changing one in the
// fixture shifts coverage numbers in several tests at once.
class SizingReports : public ::testing::Test {
protected:
    void SetUp() override {
        (void)qm::testing::sidecars_registered;
        store = std::make_unique<qm::store::Store>(dir.file("hands.sqlite3"), nullptr, false);
        json hands = fixture_sizing_hands();
        hands.push_back(three_way("lone", true));
        hands.push_back(three_way("multiway", false));
        // A hand that failed to import would show up later as a puzzling count, so setup stops
        // here.
        ASSERT_EQ(qm::testing::import_hands(*store, hands).imported, static_cast<int64_t>(hands.size()));
        reopen();
    }

    // The service is given the store's revision when it is built, so it is replaced after hands
    // are imported or rows are written and before the next report is run.
    void reopen() {
        service = std::make_unique<qm::report_service::ReportService>(
            *store->db, qm::report_service::ReportServiceOptions{.source_revision = store->read_revision()});
    }

    // The epoch is read from the open store at each call, so the request matches the database the
    // service reads.
    json common(const std::string& player) { return request_body(player, store->database_epoch); }
    // Tens or better count as value here, which puts the fixture's pat tens and pat nines on
    // opposite sides of the cutoff.
    json tells(const std::string& player = "Cy") {
        json body = common(player);
        body["cutoff"] = {{"kind", "high_min_pair"}, {"rank", 10}};
        return body;
    }

    // Dumping and parsing again turns the report into plain JSON as a client would read it, so the
    // tests check the serialized values and can use ordinary JSON comparisons.
    json run_tells(const json& body, bool hands = false) { return json::parse(st::report(*service, body, hands).dump()); }
    json run_responses(const json& body, bool hands = false) {
        return json::parse(sr::report(*service, body, hands).dump());
    }

    // The row is returned by reference into the report, so the report has to be kept in a local
    // variable; calling this on a temporary would leave the reference dangling. An unknown id
    // throws, since a default row would only hide a misspelt bucket.
    static const json& bucket(const json& report, const std::string& id) {
        for (const json& row : report["buckets"]) {
            if (row["id"] == id) return row;
        }
        throw std::runtime_error("no bucket " + id);
    }

    // Members are destroyed in reverse order: the service goes before the store whose database it
    // was built on, and the store before the directory that holds its file. Keep the declarations
    // in this order.
    qm::testing::TempDir dir;
    std::unique_ptr<qm::store::Store> store;
    std::unique_ptr<qm::report_service::ReportService> service;
};

TEST_F(SizingReports, TellsClassifyBucketAndCountEveryBet) {
    // Cy makes seven final-round bets in the fixture. The one into two opponents and the one Bob
    // cannot fully call are excluded, which leaves five to bucket: two at half the pot and one
    // each at a third, the full pot and double the pot.
    const json report = run_tells(tells());
    const json& coverage = report["coverage"];
    EXPECT_EQ(coverage["final_raises"], 1) << coverage.dump();  // the raise is never bucketed
    EXPECT_EQ(coverage["reasons"]["multiway_or_no_live_opponent"], 1) << coverage.dump();
    EXPECT_EQ(coverage["reasons"]["opponent_cannot_call_full_bet"], 1) << coverage.dump();
    EXPECT_EQ(coverage["unallocated_bets"], 0);
    // Each final bet is either eligible or excluded, so the two counts must add up to the total.
    EXPECT_EQ(coverage["final_bets"].get<int64_t>(),
              coverage["eligible_bets"].get<int64_t>() + coverage["excluded_bets"].get<int64_t>());

    // Half the pot: the value bet and the check-raised bet (cards unknown).
    const json& half = bucket(report, "pot_40_60");
    EXPECT_EQ(half["total"], 2) << half.dump();
    EXPECT_EQ(half["value_candidates"], 1);
    EXPECT_EQ(half["unknown"], 1);
    EXPECT_EQ(half["known_at_action"], 1);
    // The percentage is the share of bluff candidates among the bets with known cards: none of
    // one.
    EXPECT_EQ(half["known_subset_percent"], 0.0);
    // The unknown bet could be either kind, so the bluffs among the two bets number 0 or 1, which
    // gives 0 to 50 percent.
    EXPECT_EQ(half["whole_population_interval"], (json{{"lower", 0.0}, {"upper", 50.0}}));
    EXPECT_EQ(bucket(report, "pot_25_40")["unknown"], 1);  // the lone bet into a third of the pot
    // Both bets are 2 into 4, so B/(P+2B) = 2/8 for each, and mean, smallest and largest agree.
    EXPECT_EQ(half["benchmark"], (json{{"mean", 25.0}, {"min", 25.0}, {"max", 25.0}}));
    EXPECT_EQ(half["comparison"], "insufficient");
    EXPECT_EQ(half["sampling_interval"]["lower"], 0.0);
    // The method's name differs from the plain Wilson interval of the responses report because
    // this one also has to allow for bets whose cards are unknown.
    EXPECT_EQ(half["sampling_interval"]["method"], "wilson_unknown_envelope");

    // The pot-sized bluff known at the action, and the shown tens.
    const json& pot = bucket(report, "pot_85_115");
    EXPECT_EQ(pot["bluff_candidates"], 1) << pot.dump();
    EXPECT_EQ(pot["known_subset_percent"], 100.0);
    // Cy bet 4 into 4, so the benchmark is 4/12.
    EXPECT_EQ(pot["benchmark"]["mean"], 33.333333);
    const json& double_pot = bucket(report, "pot_160_225");
    // Cy drew one card, so his five cards were not all known when he bet 8 into 4. The showdown
    // reveals them with no draw in between, so they count for the bet, and the tens meet the
    // cutoff.
    EXPECT_EQ(double_pot["later_reveal_unchanged"], 1) << double_pot.dump();
    EXPECT_EQ(double_pot["value_candidates"], 1);

    const json& empty = bucket(report, "pot_0_25");
    // An empty bucket is still listed, with a zero total and nulls for what cannot be computed, so
    // that no data does not read as zero percent.
    EXPECT_EQ(empty["total"], 0);
    EXPECT_TRUE(empty["known_subset_percent"].is_null());
    EXPECT_TRUE(empty["sampling_interval"].is_null());
    EXPECT_TRUE(empty["benchmark"].is_null());
    EXPECT_EQ(empty["comparison"], "unavailable");
    EXPECT_EQ(report["boundaries"].size(), 9u);
    EXPECT_EQ(report["definition"]["hash"], st::definition_hash());
    EXPECT_NO_THROW(st::assert_publication(*store->db, report));
}

TEST_F(SizingReports, TellsContextUnprovedBeforeMismatch) {
    // The lone bet follows Bob's fold, not a check: its timing is unproved.
    const struct {
        const char* name;
        json context;
        const char* reason;
        int64_t count;
    } cases[] = {
        {"the first bets", {{"own_draw", nullptr}, {"opponent_draw", nullptr}, {"opponent_position", nullptr},
                            {"bet_timing", "first"}},
         "context_bet_timing_mismatch", 4},
        {"unproved timing before a draw mismatch",
         {{"own_draw", nullptr}, {"opponent_draw", 5}, {"opponent_position", nullptr}, {"bet_timing", "after_check"}},
         "context_bet_timing_unproved", 1},
        {"a draw mismatch", {{"own_draw", 1}, {"opponent_draw", nullptr}, {"opponent_position", nullptr},
                             {"bet_timing", nullptr}},
         "context_own_draw_mismatch", 4},
    };
    // Of the five eligible bets, four follow Bob's check, so asking for first bets rejects those
    // four as mismatches. In the second case Ann also drew 0 and not 5, yet the lone bet is
    // reported for its timing, because what cannot be proved is named before what does not match.
    // In the third, only the hand where Cy drew one card fits, and the other four fail.
    for (const auto& c : cases) {
        json body = tells();
        body["context"] = c.context;
        const json report = run_tells(body);
        // A reason that never occurred may be absent from the coverage, so it is read with a
        // default of 0.
        EXPECT_EQ(report["coverage"]["reasons"].value(c.reason, 0), c.count) << c.name << report["coverage"].dump();
        EXPECT_EQ(report["context"], c.context);
    }
}

TEST_F(SizingReports, ThirtyBetsGiveADirectionUnlessAnyBetIsUnallocated) {
    json more = json::array();
    // Together with the value hand from the fixture this makes 29, one short of the 30 that a
    // direction needs.
    for (int i = 0; i < 28; ++i) more.push_back(value_bet("v" + std::to_string(i)));
    ASSERT_EQ(qm::testing::import_hands(*store, more).imported, 28);
    reopen();
    // 29 pat value bets after a two-card draw and a check.
    json half_pot = tells();
    // Bob's two-card draw keeps the check-raise hand out. It has a half-pot bet as well, but Bob
    // drew three there, and its unknown cards would widen the interval.
    half_pot["context"] = {{"own_draw", 0}, {"opponent_draw", 2}, {"opponent_position", nullptr},
                           {"bet_timing", nullptr}};
    const json twenty_nine = run_tells(half_pot);
    EXPECT_EQ(bucket(twenty_nine, "pot_40_60")["total"], 29) << twenty_nine["coverage"].dump();
    // All 29 bets are value candidates, so the sample size alone holds the direction back.
    EXPECT_EQ(bucket(twenty_nine, "pot_40_60")["comparison"], "insufficient");

    ASSERT_EQ(qm::testing::import_hands(*store, json::array({value_bet("v28")})).imported, 1);
    reopen();
    const json thirty = run_tells(half_pot);
    const json& row = bucket(thirty, "pot_40_60");
    // The total has to be exactly 30 for the bound checked next, which would differ for any other
    // count.
    ASSERT_EQ(row["total"], 30);
    // Upper Wilson bound of 0 in 30 (0.1135...) below the reference 1/4.
    EXPECT_EQ(row["sampling_interval"]["upper"], 11.351339);
    EXPECT_EQ(row["comparison"], "under");

    // One pending hand anywhere withholds every direction.
    store->db->exec("INSERT INTO causal_wager_pending(hand_row_id,revision) VALUES(" +
                    std::to_string(qm::testing::row_id_of(*store, "bluff")) + ",1)");
    reopen();
    const json pending = run_tells(half_pot);
    EXPECT_EQ(pending["coverage"]["calculating_bets"], 1) << pending["coverage"].dump();
    EXPECT_EQ(pending["coverage"]["reasons"]["wager_proof_pending"], 1);
    // The pending hand is the pot-sized bluff, where Bob drew one card, so it would not belong to
    // this context or bucket anyway. The bucket keeps its 30 bets, and the direction is still
    // withdrawn because the pending bet has not been allocated anywhere.
    EXPECT_EQ(bucket(pending, "pot_40_60")["total"], 30);
    for (const json& b : pending["buckets"]) EXPECT_EQ(b["comparison"], "unavailable") << b["id"];
}

TEST_F(SizingReports, TellsSamplesNeedTheirExactSummary) {
    const json summary = run_tells(tells());
    json hands = tells();
    // A sample is tied to the report it was opened from by two pins, the source revision and the
    // summary hash. Both are copied from a report with the same filters, population and cutoff.
    hands["expected_source_revision"] = summary["source_revision"];
    hands["expected_summary_hash"] = summary["summary_hash"];
    // Bucket and classification together single out the one hand where Cy bet 8 into 4 and later
    // showed tens.
    hands["selection"] = {{"bucket", "pot_160_225"}, {"classification", "value_candidate"}, {"limit", 5}, {"offset", 0}};
    const json page = run_tells(hands, true);
    EXPECT_EQ(page["total"], 1);
    EXPECT_EQ(page["summary_hash"], summary["summary_hash"]);
    ASSERT_EQ(page["hands"].size(), 1u) << page.dump();
    const json& hand = page["hands"][0];
    const json& decision = hand["sizing_tell"];
    EXPECT_EQ(decision["holding"]["basis"], "later_reveal_unchanged");
    EXPECT_EQ(decision["amount"], 8);
    EXPECT_EQ(decision["pot_before"], 4);
    // 8 into 4 is 200 percent of the pot, and the benchmark is 8/(4+16) = 40 percent.
    EXPECT_EQ(decision["size_percent"], 200.0);
    EXPECT_EQ(decision["benchmark_percent"], 40.0);
    EXPECT_EQ(decision["proof"]["opponent"], "Bob");
    EXPECT_EQ(decision["sizing_context"],
              (json{{"own_draw", 1}, {"opponent_draw", 2}, {"opponent_position", "SB"}, {"bet_timing", "after_check"}}));
    // This is Bob's check, the recorded event that proves the after_check timing.
    EXPECT_EQ(decision["context_proof"]["opponent_check_events"].size(), 1u);
    EXPECT_EQ(hand["replay_targets"]["targets"][0]["kind"], "bet");
    // Cy put in the big blind of 2 and the bet of 8 and collected 20.
    EXPECT_EQ(hand["net"], 10);
    EXPECT_EQ(page["ids"], json::array({hand["id"]}));

    json stale = hands;
    // Sixty-four lowercase hex digits are a well-formed hash, so the request passes its shape
    // check and is refused for not matching the summary.
    stale["expected_summary_hash"] = std::string(64, 'a');
    EXPECT_EQ(qm::testing::error_text([&] { run_tells(stale, true); }),
              "The Sizing tells summary changed; reopen its exact sample");
    json moved = hands;
    // The hash is still the right one here, so only the source pin can be refused, and it has its
    // own message.
    moved["expected_source_revision"] = "another";
    EXPECT_EQ(qm::testing::error_text([&] { run_tells(moved, true); }),
              "The Sizing tells source changed; refresh the report");
}

TEST_F(SizingReports, RequestChecksInOrder) {
    // This base is valid for the report route, so each refusal below comes from the edit made to
    // it. The last case edits nothing: the same body is refused on the hands route because its
    // pins are null.
    const json base = tells();
    const struct {
        const char* name;
        std::function<void(json&)> edit;
        bool hands;
        const char* message;
    } cases[] = {
        {"an extra member", [](json& b) { b["mode"] = 1; }, false, "Choose the complete Sizing tells request"},
        {"a context before the schema", [](json& b) { b["context"] = 1; b["schema_version"] = 2; }, false,
         "Choose the complete sizing context"},
        {"the schema", [](json& b) { b["schema_version"] = true; }, false, "Unsupported Sizing tells schema"},
        {"a triple draw game", [](json& b) { b["filters"]["variant"] = "deuce_triple"; b["filters"]["ruleset_id"] = "legacy.deuce_triple.v1"; },
         false, "Choose one exact supported single-draw game, ruleset, currency and unit scale"},
        {"a situation", [](json& b) { b["filters"]["situation"] = {{"schema_version", 1}, {"evaluation_version", 1}, {"mode", "betting"}, {"family", "draw"}, {"stage", 1}, {"actions", {"raise"}}, {"facing", "any"}}; }, false,
         "Actor-specific situations require their original Research authority; choose ordinary profile filters"},
        {"the cutoff of another game", [](json& b) { b["cutoff"]["kind"] = "low_max_high"; }, false,
         "Choose the value cutoff for this exact single-draw game"},
        {"a player filter that disagrees", [](json& b) { b["filters"]["player"] = "Bob"; }, false,
         "The account and filters disagree"},
        {"a population that is text", [](json& b) { b["population"] = "Cy"; }, false,
         "Choose one exact player or saved alias"},
        {"a bad summary pin", [](json& b) { b["expected_summary_hash"] = "ABC"; }, false,
         "Choose the captured Sizing tells summary"},
        {"a selection on the report", [](json& b) { b["selection"] = json::object(); }, false,
         "Open sizing hands to select a sample"},
        {"hands without pins", [](json&) {}, true, "Sizing samples require their exact source and summary"},
    };
    // The request is checked without running a report, so these refusals do not depend on the
    // stored hands. When two things are wrong the order decides which message is seen: a bad
    // context is named before schema version 2. A schema version of true is not taken for 1, and
    // an empty selection object is refused on the report route because only null means none.
    for (const auto& c : cases) {
        json body = base;
        c.edit(body);
        EXPECT_EQ(qm::testing::error_text([&] { st::request(body, c.hands); }), c.message) << c.name;
    }
    // The responses request has no cutoff and words its refusals differently, so its population
    // and context checks are tried separately.
    json responses = common("Bob");
    responses["population"] = 7;
    EXPECT_EQ(qm::testing::error_text([&] { sr::request(responses, false); }),
              "Choose one exact historical player or saved alias");
    responses = common("Bob");
    responses["context"] = {{"own_draw", 1}};
    EXPECT_EQ(qm::testing::error_text([&] { sr::request(responses, false); }),
              "Choose the complete sizing-response context");
}

TEST_F(SizingReports, ResponsesPartitionFoldsCallsAndRaises) {
    // The population is now the player who faces the bet. The same hands are read from the other
    // side, so the bets counted here for Bob are the ones made against him.
    const json bob = run_responses(common("Bob"));
    const json& coverage = bob["coverage"];
    EXPECT_EQ(coverage["reasons"]["multiway_bet"], 1) << coverage.dump();
    EXPECT_EQ(coverage["reasons"]["responder_cannot_call_full_bet"], 1) << coverage.dump();
    EXPECT_EQ(coverage["unallocated_bets"], 0) << coverage.dump();
    // Bob faced the half-pot value bet (fold), the pot bet (call), the
    // double-pot bet (call) and the check-raised bet (raise).
    EXPECT_EQ(coverage["eligible_responses"], 4);
    const json& half = bucket(bob, "pot_40_60");
    EXPECT_EQ(half["folds"], 1) << half.dump();
    EXPECT_EQ(half["raises"], 1);
    // One fold and one raise to two bets of 2 into 4: half the responses are folds, against a
    // reference of 2/(4+2) and a defence reference of 4/(4+2).
    EXPECT_EQ(half["fold_percent"], 50.0);
    EXPECT_EQ(half["fold_reference"], (json{{"mean", 33.333333}, {"min", 33.333333}, {"max", 33.333333}}));
    EXPECT_EQ(half["mdf_reference"], (json{{"mean", 66.666667}, {"min", 66.666667}, {"max", 66.666667}}));
    const json& pot = bucket(bob, "pot_85_115");
    EXPECT_EQ(pot["calls"], 1);
    // 4 into 4 gives 4/8. Bob called, so there are no folds in one trial and the lower bound is
    // exactly 0.
    EXPECT_EQ(pot["fold_reference"]["mean"], 50.0);
    EXPECT_EQ(pot["sampling_interval"]["lower"], 0.0);
    EXPECT_EQ(pot["sampling_interval"]["method"], "wilson");
    EXPECT_EQ(bob["boundaries"].size(), 7u);
    EXPECT_NO_THROW(sr::assert_publication(*store->db, bob));

    // The check-raise is a raise after the responder's own check.
    json raised = common("Bob");
    raised["context"] = {{"own_draw", nullptr}, {"opponent_draw", nullptr}, {"opponent_position", nullptr},
                         {"bet_timing", "after_check"}};
    const json after_check = run_responses(raised);
    EXPECT_EQ(bucket(after_check, "pot_40_60")["raises"], 1);
    // The pins come from the report run with this same context and not from the first one, as a
    // sample must match the summary it was opened from.
    raised["expected_source_revision"] = after_check["source_revision"];
    raised["expected_summary_hash"] = after_check["summary_hash"];
    raised["selection"] = {{"bucket", "pot_40_60"}, {"classification", "raise"}, {"limit", 1}, {"offset", 0}};
    const json page = run_responses(raised, true);
    ASSERT_EQ(page["hands"].size(), 1u) << page.dump();
    const json& decision = page["hands"][0]["sizing_response"];
    EXPECT_EQ(decision["action"], "raise");
    // This is Bob's raise to 8 and not the bet of 2 that he faced.
    EXPECT_EQ(decision["response_amount"], 8);
    EXPECT_EQ(decision["sizing_context"]["bet_timing"], "after_check");
    // Own and opponent swap compared with the tells report: the three-card draw is Bob's, because
    // he is the one responding, and Cy is the opponent who bet.
    EXPECT_EQ(decision["sizing_context"]["own_draw"], 3);
    EXPECT_EQ(decision["fold_reference_percent"], 33.333333);
    EXPECT_EQ(decision["proof"]["opponent"], "Cy");
    // The replay opens on the response, whereas a tells sample points at the bet.
    EXPECT_EQ(page["hands"][0]["replay_targets"]["targets"][0]["kind"], "raise");

    // Cy faced one bet, Bob's first, and raised it.
    const json cy = run_responses(common("Cy"));
    // Bob's check-raise to 8 against Cy is a raise and not a bet, so it does not count as a bet Cy
    // faced. That leaves the 2 into 4 that Bob led with.
    EXPECT_EQ(cy["coverage"]["final_bets"], 1) << cy["coverage"].dump();
    EXPECT_EQ(bucket(cy, "pot_40_60")["raises"], 1);

    json stale = raised;
    stale["expected_summary_hash"] = std::string(64, 'b');
    EXPECT_EQ(qm::testing::error_text([&] { run_responses(stale, true); }),
              "The sizing-response summary changed; reopen its exact sample");
}

}  // namespace sizing_reports_test

namespace sizing_reports_test {

TEST_F(SizingReports, ABetWithoutALaterResponseIsUnavailable) {
    // The hand ends after Cy's bet: nothing of Bob's answers it.
    const json unanswered = qm::testing::duel(
        "unanswered", {}, 0, 0,
        {qm::testing::ev("check", "Bob"), qm::testing::ev("bet", "Cy", 2), qm::testing::ev("return", "Cy", 2),
         qm::testing::ev("collect", "Cy", 4)});
    // The hand imports normally although Bob's last recorded action is his check, so the gap first
    // shows up in the report.
    const auto imported = qm::testing::import_hands(*store, json::array({unanswered}));
    ASSERT_EQ(imported.imported, 1);
    reopen();
    const json bob = run_responses(common("Bob"));
    // Cy collecting the pot is not read as a fold by Bob. The bet is listed under its own reason,
    // so the fold percentage rests on recorded responses only.
    EXPECT_EQ(bob["coverage"]["reasons"].value("missing_explicit_response", 0), 1) << bob["coverage"].dump();
}

TEST_F(SizingReports, AnAliasFacesItsOwnMembersBets) {
    const json alias = store->save_alias(
        {{"id", "blinds"},
         {"name", "Blinds"},
         {"kind", "group"},
         {"members", {{{"room", "PokerStars"}, {"player", "Bob"}}, {{"room", "PokerStars"}, {"player", "Cy"}}}}});
    json body = common("Bob");
    // An alias is addressed by its id and the revision returned when it was saved, which ties the
    // request to one exact list of members.
    body["population"] = {{"kind", "alias"}, {"id", "blinds"}, {"revision", alias["revision"]}};
    const json pooled = run_responses(body);
    // Bob's seven faced bets and Cy's one (Bob's bet that Cy raised).
    EXPECT_EQ(pooled["coverage"]["final_bets"], 8) << pooled["coverage"].dump();
    // Bob's four eligible responses and Cy's one are added up. The bettor being a member of the
    // same alias does not rule a bet out.
    EXPECT_EQ(pooled["coverage"]["eligible_responses"], 5);
    EXPECT_EQ(pooled["_alias_publication_guard"]["id"], "blinds");
    // A revision other than the saved one raises the alias conflict type, so callers can tell a
    // changed alias from a badly formed request.
    body["population"]["revision"] = std::string(64, '0');
    EXPECT_THROW(run_responses(body), qm::alias_scope::AliasScopeConflict);
}

}  // namespace sizing_reports_test

namespace sizing_reports_test {

// The two reports check their pins and sample selections through one shared
// step with their own words; each must still answer in its own.
TEST(SizingRequests, PinsAndSelectionsAnswerInEachReportsWords) {
    // No store is involved: these functions only check the request itself, so any plain text will
    // do for the epoch and the source revision.
    json responses = request_body("Cy", "epoch");
    responses["selection"] = {{"bucket", "pot_40_60"}, {"classification", "all"}, {"limit", 5}, {"offset", 0}};
    responses["expected_source_revision"] = "revision";
    responses["expected_summary_hash"] = std::string(64, 'a');
    json tells = responses;
    // The tells request needs a cutoff and the responses request has none; otherwise the two
    // bodies are the same.
    tells["cutoff"] = {{"kind", "high_min_pair"}, {"rank", 10}};
    // Both bases have to be accepted first, or a refusal below might come from the base and not
    // from the edit. The classification "all" is one that both reports know.
    ASSERT_NO_THROW(st::request(tells, true));
    ASSERT_NO_THROW(sr::request(responses, true));
    const struct {
        // A null message means that the report accepts the edited request. This is how the table
        // shows that "fold" belongs to the responses report alone and "unknown" to the tells
        // report alone.
        const char* name;
        std::function<void(json&)> edit;
        bool hands;
        const char* tells;
        const char* responses;
    } cases[] = {
        {"a source pin with a control character", [](json& b) { b["expected_source_revision"] = "a\nb"; }, true,
         "Choose the captured Sizing tells source", "Choose the captured sizing-response source"},
        {"a summary pin in capitals", [](json& b) { b["expected_summary_hash"] = std::string(64, 'A'); }, true,
         "Choose the captured Sizing tells summary", "Choose the captured sizing-response summary"},
        {"no summary pin", [](json& b) { b["expected_summary_hash"] = nullptr; }, true,
         "Sizing samples require their exact source and summary",
         "Response samples require their exact source and summary"},
        {"a selection without its offset", [](json& b) { b["selection"].erase("offset"); }, true,
         "Choose the complete sizing sample selection", "Choose the complete response sample selection"},
        {"an unknown bucket", [](json& b) { b["selection"]["bucket"] = "pot_0_40"; }, true,
         "Choose one returned sizing bucket and classification",
         "Choose a returned size and fold/call/raise response"},
        {"another report's classification", [](json& b) { b["selection"]["classification"] = "fold"; }, true,
         "Choose one returned sizing bucket and classification", nullptr},
        {"a classification of the other report", [](json& b) { b["selection"]["classification"] = "unknown"; },
         true, nullptr, "Choose a returned size and fold/call/raise response"},
        {"a page of 26", [](json& b) { b["selection"]["limit"] = 26; }, true, "Invalid sizing sample page limit",
         "Invalid response sample page limit"},
        {"a negative offset", [](json& b) { b["selection"]["offset"] = -1; }, true,
         "Invalid sizing sample page offset", "Invalid response sample page offset"},
        {"a selection on the report route", [](json&) {}, false, "Open sizing hands to select a sample",
         "Open response hands to select a sample"},
    };
    // The same edit is applied to a fresh copy of each body, so the cases cannot affect one
    // another and both reports are asked about the identical mistake.
    for (const auto& c : cases) {
        json t = tells, r = responses;
        c.edit(t);
        c.edit(r);
        const std::string told = qm::testing::error_text([&] { st::request(t, c.hands); });
        const std::string answered = qm::testing::error_text([&] { sr::request(r, c.hands); });
        // A null in the table stands for the text that error_text gives when nothing is thrown, so
        // an unexpected refusal fails here with its message.
        EXPECT_EQ(told, c.tells ? c.tells : "(no error)") << c.name;
        EXPECT_EQ(answered, c.responses ? c.responses : "(no error)") << c.name;
    }
}

}  // namespace sizing_reports_test
