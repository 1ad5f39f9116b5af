// Recorded 3-bet revisions: candidates, funding and opening evidence as
// worked by hand, the coverage that masks the rate, and the anchor.

#include "quill_mark/statistics/recorded_three_bet.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/statistics/account_coverage.hpp"
#include "quill_mark/statistics/statistic_catalogue.hpp"
#include "quill_mark/statistics/statistic_evaluation.hpp"
#include "statistics/recorded_funding.hpp"
#include "storage/stored_hands.hpp"
#include "support/error_text.hpp"

namespace qm {
namespace {

using nlohmann::json;
using testing::ev;
using testing::error_text;

using Values = std::map<std::string, std::vector<std::string>>;

// Seats from the button: Ann BTN, Bob SB, Cy BB, Dee CO; Dee acts first.
json four_handed(json events, const std::string& id, long long ann_stack = 100) {
    // Only Ann's stack can be set; the others take the helper's own default. The short-stack cases
    // pass 4 or 3 to put her all in.
    return testing::draw_hand({{"Ann", 1, ann_stack}, {"Bob", 2}, {"Cy", 3}, {"Dee", 4}}, std::move(events), id);
}

// The two posts take event indexes 0 and 1, so the first listed action is event 2. The anchor test
// relies on this numbering.
json blinds(std::initializer_list<json> actions) {
    json events = json::array({ev("post", "Bob", 1), ev("post", "Cy", 2)});
    for (const json& action : actions) events.push_back(action);
    return events;
}

// Dee opens, Ann 3-bets, the blinds fold and Dee calls.
json three_bet_hand(const std::string& id) {
    // Amounts are the chips each action adds. Dee puts in 4 and Ann 6, so each raise is one big
    // blind of 2, and Dee's closing call adds the missing 2.
    return four_handed(
        blinds({ev("raise", "Dee", 4), ev("raise", "Ann", 6), ev("fold", "Bob"), ev("fold", "Cy"), ev("call", "Dee", 2)}),
        id);
}

// A store of hands with empty stack-depth tables beside it. A hand counts as funded only once
// fund() has written its rows. The base class is built before the engine, so db is ready when the
// engine takes it.
struct Database : testing::StoredHands {
    analytics::Analytics engine{db};
    Database() { testing::install_funding_tables(db); }

    // Opportunity then hit of the pure-draw fields, "null" where withheld.
    Values values(int64_t row, const std::string& prefix = "recorded_v3_three_bet") {
        // The fields are SQL expressions kept in the catalogue, not table columns. They are
        // written against the alias p, so the query below must use that alias, and at() throws if
        // a field name is not registered.
        const auto& columns = statistic_catalogue::registries().derived_columns;
        const std::map<std::string, std::string> by_field(columns.begin(), columns.end());
        auto select = db.prepare("SELECT p.player," + by_field.at(prefix + "_opportunity") + "," + by_field.at(prefix) +
                                 " FROM participant_facts p WHERE p.hand_row_id=?1 ORDER BY p.player");
        select.bind(1, row);
        Values out;
        while (select.step()) {
            // Column 1 is the opportunity and column 2 the hit, so each player's list reads in
            // that order.
            for (int i : {1, 2}) {
                // SQL NULL is kept apart from 0: "null" means the evidence does not allow an
                // answer, "0" is a known no.
                const auto value = select.column_optional_int64(i);
                out[select.column_text(0)].push_back(value ? std::to_string(*value) : "null");
            }
        }
        return out;
    }

    // Null filters take every stored hand, and the version pins the revision under test.
    json evaluate(const char* id, int64_t version) {
        statistic_evaluation::EvaluationOptions options;
        options.version = version;
        return statistic_evaluation::evaluate(engine, id, nullptr, options);
    }
};

// Known, with neither an opportunity nor a hit.
const std::vector<std::string> NONE = {"0", "0"};
// Both fields must be NULL together; a hit may not be shown while its opportunity is unknown.
const std::vector<std::string> WITHHELD = {"null", "null"};

// Each case changes one thing about a worked hand. Only a player with a candidate decision can be
// withheld, so missing or damaged evidence leaves the other three at a known zero.
TEST(RecordedThreeBet, CandidatesFundingAndOpeningEvidenceAsWorkedByHand) {
    struct Case {
        const char* what;
        json hand;
        // False leaves both stack-depth tables empty for the hand.
        bool funded;
        // SQL run after funding, to spoil or alter one fact. Setting Ann's effective_stack to 4,
        // for example, leaves just the 4 she must call, so no raise can be funded and the answer
        // is a known no.
        std::string damage;
        Values expected;
    };
    // In hand 807 Dee makes it 6 over a blind of 2, an increment of 4 where fixed limit expects 2.
    // In hand 810 the pot is 3 and the call 2, so a pot-limit raise may reach 2 + 5 = 7 and 10 is
    // too much. In hand 809 Ann's all-in for 3 adds 1 to the blind, less than a full raise, so
    // Dee, who has already limped, may not raise again, but the blinds have yet to act and may.
    const std::vector<Case> cases = {
        {"a funded 3-bet over one open; two earlier aggressions give no candidate", three_bet_hand("801"), true, "",
         {{"Ann", {"1", "1"}}, {"Bob", NONE}, {"Cy", NONE}, {"Dee", NONE}}},
        {"no stack-depth rows withhold the candidate", three_bet_hand("802"), false, "",
         {{"Ann", WITHHELD}, {"Bob", NONE}, {"Cy", NONE}, {"Dee", NONE}}},
        {"a stale digest withholds it", three_bet_hand("803"), true,
         "UPDATE stack_depth_hands SET source_digest='older'",
         {{"Ann", WITHHELD}, {"Bob", NONE}, {"Cy", NONE}, {"Dee", NONE}}},
        {"a decision row that disagrees with the fact withholds it", three_bet_hand("804"), true,
         "UPDATE stack_depth_decisions SET actor_stack=actor_stack+1 WHERE player='Ann'",
         {{"Ann", WITHHELD}, {"Bob", NONE}, {"Cy", NONE}, {"Dee", NONE}}},
        {"opponents who cannot fund more than the call are known, not opportunities", three_bet_hand("805"), true,
         "UPDATE stack_depth_decisions SET effective_stack=4 WHERE player='Ann'",
         {{"Ann", NONE}, {"Bob", NONE}, {"Cy", NONE}, {"Dee", NONE}}},
        {"no live opponent is known, not an opportunity", three_bet_hand("806"), true,
         "UPDATE stack_depth_decisions SET effective_state='not_applicable',effective_stack=NULL WHERE player='Ann'",
         {{"Ann", NONE}, {"Bob", NONE}, {"Cy", NONE}, {"Dee", NONE}}},
        {"a fixed-limit opening whose increment is not one big blind is unavailable",
         four_handed(blinds({ev("raise", "Dee", 6), ev("raise", "Ann", 8), ev("fold", "Bob"), ev("fold", "Cy"),
                             ev("fold", "Dee")}),
                     "807"),
         true, "", {{"Ann", WITHHELD}, {"Bob", NONE}, {"Cy", NONE}, {"Dee", NONE}}},
        {"no chips behind the call: no candidate, and the blinds behind are",
         four_handed(blinds({ev("raise", "Dee", 4), ev("call", "Ann", 4), ev("fold", "Bob"), ev("fold", "Cy")}), "808",
                     4),
         true, "", {{"Ann", NONE}, {"Bob", {"1", "0"}}, {"Cy", {"1", "0"}}, {"Dee", NONE}}},
        {"a short no-limit all-in does not reopen the limper, but the blinds may raise",
         four_handed(blinds({ev("call", "Dee", 2), ev("raise", "Ann", 3), ev("fold", "Bob"), ev("fold", "Cy"),
                             ev("call", "Dee", 1)}),
                     "809", 3),
         true, "UPDATE participant_facts SET betting='no_limit'",
         {{"Ann", NONE}, {"Bob", {"1", "0"}}, {"Cy", {"1", "0"}}, {"Dee", NONE}}},
        {"a pot-limit opening above the pot is unavailable",
         four_handed(blinds({ev("raise", "Dee", 10), ev("raise", "Ann", 20), ev("fold", "Bob"), ev("fold", "Cy"),
                             ev("fold", "Dee")}),
                     "810"),
         true, "UPDATE participant_facts SET betting='pot_limit'",
         {{"Ann", WITHHELD}, {"Bob", NONE}, {"Cy", NONE}, {"Dee", NONE}}},
        {"a candidate of another family is withheld", three_bet_hand("811"), true,
         "UPDATE participant_facts SET family='draw_community'",
         {{"Ann", WITHHELD}, {"Bob", NONE}, {"Cy", NONE}, {"Dee", NONE}}},
    };
    // A new database for each case keeps the damage to one hand, since many of the updates have no
    // WHERE clause.
    for (const Case& c : cases) {
        Database base;
        const int64_t row = base.add(c.hand);
        // Funding must come before the damage: it copies the current digest, stacks and pot, and
        // the damage then makes them disagree. In the other order the updates to those tables
        // would find no rows.
        if (c.funded) testing::fund(base.db, row);
        if (!c.damage.empty()) base.db.exec(c.damage);
        EXPECT_EQ(base.values(row), c.expected) << c.what;
    }
}

// The same row is read through both sets of fields. The hybrid pair finds B's opportunity, which B
// only calls, and the pure-draw pair must answer a known zero, not withhold.
TEST(RecordedThreeBet, HybridHandsCountByBettingRound) {
    Database base;
    const int64_t row = base.add(testing::hybrid_hand());
    testing::fund(base.db, row);
    // B calls A's pot-limit raise; the pure-draw fields find no phase-zero candidate.
    EXPECT_EQ(base.values(row, "hybrid_recorded_v3_three_bet"), (Values{{"A", NONE}, {"B", {"1", "0"}}}));
    EXPECT_EQ(base.values(row), (Values{{"A", NONE}, {"B", NONE}}));
}

TEST(RecordedThreeBet, SqueezeRevisionTwoChangesOnlyItsWordingAndRaiseClaim) {
    const auto first = statistic_catalogue::builtin_revision("squeeze", 1);
    const auto second = statistic_catalogue::builtin_revision("squeeze", 2);
    // Both revisions must exist before they are dereferenced below.
    ASSERT_TRUE(first && second);
    // Revision 1 rests on the v2 opportunity field. Revision 2, below, names the recorded v3 field
    // in its place, and that ties its coverage to stack-depth evidence.
    EXPECT_EQ((*first)["opportunity"], json::parse(R"({"all":[{"field":"squeeze_opportunity","op":"eq","value":1},
        {"field":"raise_v2_three_bet_opportunity","op":"eq","value":1}]})"));
    EXPECT_EQ((*first)["description"],
              "First recorded response facing one positive prior bet/raise plus a subsequent positive call by a "
              "different opponent. Hit: raise. The existing v2 3-bet opportunity must establish funded opposition, "
              "chips above the call and reopening; uncertain room/cap rules or stale projection remain unavailable. "
              "Earlier limpers are allowed; this player has no earlier action. At most one opportunity per "
              "player-hand; only pure draw phase zero is considered. Unknown facing amounts are excluded.");
    const json expected = json::parse(R"({
        "id": "squeeze", "name": "Squeeze \u00b7 recorded opportunity",
        "description": "First recorded opening response facing one positive opponent bet/raise and a later positive call by a different opponent. This responder has no earlier opening action; earlier limpers by other players are allowed. Hit: a positive recorded raise. Chips and effective opponent funding must exceed the call; known non-reopening short openings are excluded. Normal full fixed-limit third bets count across recorded rooms without documentary room-cap rules. Missing funding or irregular opening evidence remains pending/unavailable. At most one opportunity per selected account-hand.",
        "source": "participant",
        "opportunity": {"all": [{"field": "squeeze_opportunity", "op": "eq", "value": 1},
                                {"field": "recorded_v3_three_bet_opportunity", "op": "eq", "value": 1}]},
        "hit": {"field": "squeeze", "op": "eq", "value": 1},
        "unit": "percent", "version": 2, "builtin": true,
        "group_by": ["room", "variant", "currency", "unit_scale", "player"], "families": ["draw"]})");
    EXPECT_EQ(*second, expected);
}

TEST(RecordedThreeBet, PinnedRevisionsOnly) {
    const auto definitions = recorded_three_bet::provider().definitions();
    // The order is part of what is checked, and the lines below index into the list, so a wrong
    // size has to stop the test.
    ASSERT_EQ(definitions.size(), 3u);
    EXPECT_EQ(definitions[0]["id"], "three_bet");
    EXPECT_EQ(definitions[1]["id"], "hybrid_three_bet");
    EXPECT_EQ(definitions[1]["families"], json::array({"draw_community"}));
    EXPECT_EQ(definitions[1]["name"], "Hybrid preflop 3-bet \u00b7 recorded opportunity");
    EXPECT_EQ(definitions[1]["opportunity"], json::parse(R"({"field":"hybrid_recorded_v3_three_bet_opportunity",
                                                            "op":"eq","value":1})"));
    // The third definition has no recorded fields of its own kind; it draws on those of three_bet,
    // and used() has to discover that from its conditions.
    EXPECT_EQ(recorded_three_bet::used(definitions[2]), std::vector<std::string>{"three_bet"});
    EXPECT_EQ(recorded_three_bet::provider().fields(),
              (std::vector<std::string>{"recorded_v3_three_bet", "recorded_v3_three_bet_opportunity",
                                        "hybrid_recorded_v3_three_bet", "hybrid_recorded_v3_three_bet_opportunity"}));
}

// Expected coverage record. Known, pending and unavailable must add up to the total in every use
// below. The basis text comes from the library itself, so its wording is not tested here.
json record(const char* state, int total, int known, int pending, int unavailable) {
    return {{"version", 1},
            {"kind", "recorded_raise_opportunity"},
            {"state", state},
            {"total_player_hands", total},
            {"known_player_hands", known},
            {"pending_player_hands", pending},
            {"unavailable_player_hands", unavailable},
            {"basis", recorded_three_bet::BASIS}};
}

// A rate is shown only when every player-hand in scope is known; a single pending or unavailable
// one hides it.
TEST(RecordedThreeBet, CoverageMasksTheRateWhileFundingIsMissing) {
    struct Case {
        const char* what;
        std::string damage;
        json coverage;
    };
    // Two hands of four players make 8 player-hands. Losing the rows of hand 2 costs only Ann's
    // candidate there, giving 7 known and 1 pending. In the last case the delete runs first, so
    // the digest update reaches hand 1 alone: 6 known, 1 pending, 1 unavailable, and the state is
    // "unavailable".
    const std::vector<Case> cases = {
        {"every player-hand known; those without a candidate too", "", record("ready", 8, 8, 0, 0)},
        {"a hand without stack-depth rows is pending", "DELETE FROM stack_depth_hands WHERE hand_row_id=2",
         record("calculating", 8, 7, 1, 0)},
        {"a stale digest is unavailable and wins over pending",
         "DELETE FROM stack_depth_hands WHERE hand_row_id=2; UPDATE stack_depth_hands SET source_digest='older'",
         record("unavailable", 8, 6, 1, 1)},
    };
    Database base;
    // The row ids are asserted because the damage SQL names hand 2 by number.
    ASSERT_EQ(base.add(three_bet_hand("821")), 1);
    ASSERT_EQ(base.add(three_bet_hand("822")), 2);
    testing::fund(base.db, 1);
    testing::fund(base.db, 2);
    for (const Case& c : cases) {
        // Each case damages the same two funded hands inside a savepoint, and the rollback at the
        // end of the loop restores them for the next.
        core::Savepoint savepoint = core::Savepoint::named(base.db, "recorded_case");
        if (!c.damage.empty()) base.db.exec(c.damage);
        // Squeeze revision 2 must report the same coverage because its opportunity reads the same
        // recorded field. Its rate is not compared.
        for (const auto& [id, version] : {std::pair{"three_bet", 3}, std::pair{"squeeze", 2}}) {
            const json result = base.evaluate(id, version);
            EXPECT_EQ(result["coverage"], c.coverage) << c.what << " " << id;
            const bool ready = c.coverage["state"] == "ready";
            if (std::string(id) == "three_bet") {
                // Ann 3-bets at both of her opportunities, so the ready rate is 2 of 2, or 100.
                // Otherwise the value is JSON null.
                EXPECT_EQ(result["value"], ready ? json(100.0) : json()) << c.what;
                for (const auto& group : result["groups"]) {
                    // A group's value is also null when it has no opportunities, as for Bob, even
                    // though everything about him is known.
                    EXPECT_EQ(group["value"].is_null(), !ready || group["opportunities"] == 0) << c.what;
                }
            }
        }
        savepoint.rollback();
    }

    // The earlier revisions keep their own coverage.
    EXPECT_EQ(base.evaluate("three_bet", 1).count("coverage"), 0u);

    // Per account, the unknowns of one account never touch another's.
    base.db.exec("DELETE FROM stack_depth_hands WHERE hand_row_id=2");
    // Ann has two hands and one is now pending. Bob had no candidate in either, so both of his
    // stay known. An account with no hands is ready with a total of 0, not left out, and answers
    // come back in the order asked.
    const auto accounts = account_coverage::coverage(
        base.engine, base.engine.definition("three_bet", 3), nullptr,
        {{"PokerStars", "Ann"}, {"PokerStars", "Bob"}, {"PokerStars", "Nobody"}});
    ASSERT_TRUE(accounts);
    ASSERT_EQ(accounts->size(), 3u);
    EXPECT_EQ(accounts->at(0).second, record("calculating", 2, 1, 1, 0));
    EXPECT_EQ(accounts->at(1).second, record("ready", 2, 2, 0, 0));
    EXPECT_EQ(accounts->at(2).second, record("ready", 0, 0, 0, 0));

    // A made-up definition that mixes the pure-draw and hybrid fields. It shows that used() looks
    // inside a nested "all" and counts a hit field as well as an opportunity field; coverage must
    // then refuse it, since the two belong to different families.
    json both = base.engine.definition("three_bet", 3);
    both["opportunity"] = {{"all", json::array({both["opportunity"], {{"field", "hybrid_recorded_v3_three_bet"},
                                                                      {"op", "eq"},
                                                                      {"value", 1}}})}};
    EXPECT_EQ(recorded_three_bet::used(both), (std::vector<std::string>{"three_bet", "hybrid_three_bet"}));
    EXPECT_EQ(error_text([&] { recorded_three_bet::coverage(base.engine, both, query_filters::QueryFilters{}); }),
              "Recorded 3-bet fields require one exact game family");
}

// The anchor is a join condition that ties a participant to the one decision counted as the
// opportunity.
TEST(RecordedThreeBet, AnchorIsTheKnownEligibleFirstCandidate) {
    Database base;
    const int64_t row = base.add(three_bet_hand("831"));
    testing::fund(base.db, row);
    // The generated condition refers to the aliases s and cd, so the query has to name its tables
    // that way.
    const auto anchored = [&](const std::string& player) {
        auto select = base.db.prepare("SELECT cd.event_index FROM participant_facts s JOIN decision_facts cd ON " +
                                      recorded_three_bet::opportunity_anchor("three_bet") +
                                      " WHERE s.hand_row_id=?1 AND s.player=?2");
        select.bind(1, row).bind(2, player);
        std::vector<int64_t> out;
        while (select.step()) out.push_back(select.column_int64(0));
        return out;
    };
    // Events run 0 and 1 for the posts, 2 for Dee's raise and 3 for Ann's 3-bet. Bob already faces
    // two raises, so he has no anchor.
    EXPECT_EQ(anchored("Ann"), std::vector<int64_t>{3});
    EXPECT_TRUE(anchored("Bob").empty());
    // The decision rows are still there, but a hand whose state is no longer known gives no
    // anchor.
    base.db.exec("UPDATE stack_depth_hands SET state='unavailable'");
    EXPECT_TRUE(anchored("Ann").empty());

    EXPECT_EQ(error_text([] { recorded_three_bet::opportunity_anchor("squeeze"); }), "Choose recorded 3-bet revision 3");
    // Aliases become part of the SQL text, so only plain lower-case identifiers are accepted.
    // These three fail for a capital letter, a leading digit and a space.
    for (const auto& [actor, event] : {std::pair{"S", "cd"}, std::pair{"s", "1d"}, std::pair{"s", "c d"}}) {
        EXPECT_EQ(error_text([&] { recorded_three_bet::parts("three_bet", actor, event); }),
                  "Use internal recorded 3-bet aliases")
            << actor << "/" << event;
    }
}

}  // namespace
}  // namespace qm
