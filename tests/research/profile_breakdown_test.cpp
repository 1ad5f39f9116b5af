// The positional statistic breakdown over real imported hands: the split
// reconciles with the ordinary evaluation, the opponent axis follows the
// faced bettor or raiser, and the history page lists each source hand once
// with every seated alias member.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/research/profile_bucket_coverage.hpp"
#include "quill_mark/statistics/recorded_three_bet.hpp"
#include "quill_mark/research/profile_statistic_breakdown.hpp"
#include "quill_mark/statistics/alias_scope.hpp"
#include "research/profile_fixture.hpp"
#include "support/error_text.hpp"

namespace profile_breakdown_test {

using nlohmann::json;
namespace breakdown = qm::profile_statistic_breakdown;
using qm::testing::error_text;

// Runs breakdowns over the hands of the profile fixture. request and selection build the body,
// breakdown sends it through the service, and split reduces the packet to the counters that most
// tests compare.
class ProfileBreakdown : public qm::testing::ProfileStore {
protected:
    // Bob's account is the default population, and a null selection asks for the summary without a
    // history page.
    json request(const json& pinned, const std::string& dimension, json population = account("Bob"),
                 json selection = nullptr) {
        return breakdown_request(pinned, dimension, std::move(population), std::move(selection));
    }
    static json selection(json bucket, const char* mode = "opportunities") {
        return {{"bucket", std::move(bucket)}, {"mode", mode}, {"limit", 10}, {"offset", 0}};
    }

    json breakdown(const json& body) {
        auto reports = service();
        // The same body goes to the wrapper and to the detail call. The qualified name still finds
        // the namespace although this method is also called breakdown, because a lookup before ::
        // ignores functions.
        return reports.wrapped(body, [&] { return breakdown::detail(reports, body); });
    }

    // (bucket, hits, opportunities) of every group, in order.
    static json split(const json& packet) {
        json out = json::array();
        for (const json& group : packet["groups"]) {
            out.push_back({group["bucket"], group["hits"], group["opportunities"]});
        }
        return out;
    }
};

TEST_F(ProfileBreakdown, GroupsSplitTheBaseCountersByOwnAndFacedPosition) {
    const json both = breakdown(request(builtin("vpip"), "position_vs_opponent"));
    EXPECT_EQ(both["counts"]["hits"], 4);
    EXPECT_EQ(both["counts"]["opportunities"], 5);
    // Bob sits in the small blind in all five hands. In four no raise is faced and he enters each
    // time; in the fifth he folds to the button. The two groups add up to the base counters: 4 + 0
    // hits, 4 + 1 opportunities. A bucket is JSON text with its keys in alphabetical order.
    EXPECT_EQ(split(both), json::parse(R"([["{\"opponent_position\":\"BTN\",\"position\":\"SB\"}",0,1],
                                           ["{\"opponent_position\":\"not_applicable\",\"position\":\"SB\"}",4,4]])"));
    EXPECT_EQ(both["groups"][1]["unique_hands"], 4);
    EXPECT_EQ(both["groups"][1]["account_hands"], 4);
    // The value belongs to the group alone: 4 of 4 is 100, while the whole statistic stands at 4
    // of 5.
    EXPECT_EQ(both["groups"][1]["value"], 100.0);
    EXPECT_EQ(both["counting_unit"], "player hands");
    EXPECT_EQ(both["filters"]["player"], "Bob");
    EXPECT_EQ(both["filters"].size(), 20u);
    EXPECT_TRUE(both["context_authoring"]["supported"].get<bool>());
    EXPECT_EQ(both["opportunity_context"]["kind"], "first_opening_decision");

    // Schema 2 asks for bucket coverage, which vpip does not have.
    json second = request(builtin("vpip"), "position");
    second["schema_version"] = 2;
    const json allocated = breakdown(second);
    // The key must be present and null: the allocation was asked for and this statistic has none,
    // which is not the same as an answer that leaves the key out.
    EXPECT_TRUE(allocated.contains("coverage_allocation"));
    EXPECT_TRUE(allocated["coverage_allocation"].is_null());
    EXPECT_EQ(allocated["boundaries"].size(), 4u);
    // The recorded 3-bet statistic gets its allocation and local coverage.
    json three_bet = request(statistic(qm::recorded_three_bet::provider().definitions()[0]), "position");
    three_bet["schema_version"] = 2;
    const json scoped = breakdown(three_bet);
    EXPECT_EQ(scoped["coverage_allocation"]["kind"], "recorded_three_bet_positions");
    EXPECT_EQ(scoped["boundaries"][3], "Bucket coverage counts certified opportunity account-hands plus unresolved "
                                       "opening responses with compatible proved positions. Missing positions remain "
                                       "compatible with every matching bucket; global player-hand coverage is "
                                       "unchanged.");
    for (const json& group : scoped["groups"]) {
        // Coverage is local to the bucket, so its known player hands must equal the account hands
        // of that same group and not a figure for the whole report.
        EXPECT_EQ(group["coverage"]["known_player_hands"], group["account_hands"]);
        EXPECT_EQ(group["coverage"]["basis"], qm::profile_bucket_coverage::LOCAL_BASIS);
    }

    const json own = breakdown(request(builtin("vpip"), "position"));
    // Without the opponent axis the two groups above merge into one, 0 of 1 and 4 of 4 giving 4 of
    // 5.
    EXPECT_EQ(split(own), json::parse(R"([["{\"position\":\"SB\"}",4,5]])"));
    EXPECT_TRUE(own["groups"][0]["opponent_position"].is_null());

    // A whole alias: the button's opponent axis is empty of raisers, the
    // small blind's folds face the button.
    store->save_alias({{"id", "table"}, {"name", "Table"}, {"kind", "group"},
                       {"members", json::array({{{"room", "PokerStars"}, {"player", "Ann"}},
                                                {{"room", "PokerStars"}, {"player", "Bob"}},
                                                {{"room", "PokerStars"}, {"player", "Cy"}}})}});
    // The request must carry the alias's current revision, so it is read back after saving rather
    // than assumed.
    const json alias = qm::alias_scope::read_alias(*store->db, "table");
    const json all = breakdown(request(builtin("vpip"), "opponent_position",
                                       {{"kind", "alias"}, {"id", "table"}, {"revision", alias["revision"]}}));
    EXPECT_EQ(split(all)[0][0], R"({"opponent_position":"BTN"})");
    EXPECT_EQ(split(all).back()[0], R"({"opponent_position":"not_applicable"})");
    // With three players in the population the split is no longer checked group by group; the sums
    // must still match the base counters, so that no opportunity is lost or counted in two groups.
    int64_t hits = 0, opportunities = 0;
    for (const json& group : all["groups"]) {
        hits += group["hits"].get<int64_t>();
        opportunities += group["opportunities"].get<int64_t>();
    }
    EXPECT_EQ(hits, all["counts"]["hits"]);
    EXPECT_EQ(opportunities, all["counts"]["opportunities"]);
    EXPECT_EQ(all["alias"]["id"], "table");
    EXPECT_EQ(all["_alias_publication_guard"], all["alias"]);
}

TEST_F(ProfileBreakdown, EdgesOfTheOpponentAxis) {
    // No opportunities: zero counters, a null value, no groups.
    const json empty = breakdown(request(builtin("vpip"), "position", account("Zed")));
    EXPECT_EQ(empty["counts"]["hits"], 0);
    EXPECT_EQ(empty["counts"]["opportunities"], 0);
    EXPECT_TRUE(empty["counts"]["value"].is_null());
    EXPECT_EQ(empty["groups"], json::array());

    // A custom whole-hand statistic has no certified event.
    const json custom = saved({{"name", "Custom vpip"}, {"source", "participant"}, {"families", {"draw"}},
                               {"opportunity", {{"field", "vpip_opportunity"}, {"op", "eq"}, {"value", 1}}},
                               {"hit", {{"field", "vpip"}, {"op", "eq"}, {"value", 1}}}});
    // The counters match the built-in vpip, but the hand in which Bob faced the button's raise is
    // here as well: without an event there is no point in the hand at which to look for a raiser.
    EXPECT_EQ(split(breakdown(request(custom, "opponent_position"))),
              json::parse(R"([["{\"opponent_position\":\"not_applicable\"}",4,5]])"));

    // Every decision of Bob's: only the two folds face a bet (Ann's raise and
    // Ann's later bet); draws, checks and unopened choices do not.
    const json folds = saved({{"name", "Folds"}, {"source", "decision"}, {"families", {"draw"}},
                              {"opportunity", {{"field", "event_index"}, {"op", "gte"}, {"value", 0}}},
                              {"hit", {{"field", "kind"}, {"op", "eq"}, {"value", "fold"}}}});
    const json decisions = breakdown(request(folds, "opponent_position"));
    EXPECT_EQ(decisions["counting_unit"], "recorded decisions");
    // Bob has fifteen decisions in all. The three that face the button are all folds, so hits
    // equal opportunities there; the other twelve hold no fold and give 0 hits.
    EXPECT_EQ(split(decisions), json::parse(R"([["{\"opponent_position\":\"BTN\"}",3,3],
                                                ["{\"opponent_position\":\"not_applicable\"}",0,12]])"));

    // A ratio's denominator page holds the rows that missed: every
    // decision but the folds.
    json ratio_pin = saved({{"name", "Fold ratio"}, {"source", "decision"}, {"unit", "ratio"}, {"families", {"draw"}},
                            {"opportunity", {{"field", "event_index"}, {"op", "gte"}, {"value", 0}}},
                            {"hit", {{"field", "kind"}, {"op", "eq"}, {"value", "fold"}}}});
    const json misses = breakdown(request(ratio_pin, "opponent_position", account("Bob"),
                                          selection(R"({"opponent_position":"not_applicable"})", "denominator")));
    // The page lists source hands and not decisions, so the twelve decisions of this bucket that
    // missed come down to four rows.
    EXPECT_EQ(misses["total"], 4);
    for (const json& row : misses["hands"]) {
        // The anchors are the decisions that put the hand on the page. A fold among them would
        // mean that a hit had slipped into the denominator sample.
        for (const json& anchor : row["breakdown_accounts"][0]["anchors"]) EXPECT_NE(anchor["kind"], "fold");
    }

    // Without the research row of the raised hand the faced raiser's
    // position is not proved.
    unsealed("DELETE FROM stat_research_hands WHERE hand_row_id=" + std::to_string(hand("7003")));
    // The counters stay as they were and one label changes, from "BTN" to "unknown". It does not
    // become "not_applicable", because a raise was faced and just its position is unproved.
    EXPECT_EQ(split(breakdown(request(builtin("vpip"), "opponent_position"))),
              json::parse(R"([["{\"opponent_position\":\"not_applicable\"}",4,4],
                              ["{\"opponent_position\":\"unknown\"}",0,1]])"));
}

// The faced raiser's position needs Bob's research row to list him, once,
// in a well-formed presence list; any damage leaves the raise unproved.
TEST_F(ProfileBreakdown, TheFacedRaiserNeedsWellFormedPresenceEvidence) {
    // Limits both the copy and each damaging update to Bob's rows of the raised hand, so the other
    // hands keep their evidence.
    const std::string rows = " WHERE hand_row_id=" + std::to_string(hand("7003")) + " AND player='Bob'";
    const json proved = json::parse(R"([["{\"opponent_position\":\"BTN\"}",0,1],
                                        ["{\"opponent_position\":\"not_applicable\"}",4,4]])");
    // The groups change places as well as labels: "not_applicable" sorts after "BTN" but before
    // "unknown".
    const json unproved = json::parse(R"([["{\"opponent_position\":\"not_applicable\"}",4,4],
                                          ["{\"opponent_position\":\"unknown\"}",0,1]])");
    // Fatal, because the damaged runs show nothing unless the position is proved to begin with.
    ASSERT_EQ(split(breakdown(request(builtin("vpip"), "opponent_position"))), proved);
    // The contexts are copied before the first damage; each later update reads from this copy.
    unsealed("CREATE TABLE kept_contexts AS SELECT event_index,context FROM stat_research_decisions" + rows);
    // Each context is an SQL expression over a column named context, not a finished value. The
    // cases remove Ann, append her a second time, replace the list with text, drop the draws from
    // its entries, and break the JSON itself.
    const struct {
        const char* damage;
        std::string context;
    } cases[] = {
        {"the raiser left out",
         "json_set(context,'$.opponent_prior_draws',(SELECT json_group_array(json(value)) FROM "
         "json_each(context,'$.opponent_prior_draws') WHERE json_extract(value,'$.player')<>'Ann'))"},
        {"the raiser listed twice",
         "json_insert(context,'$.opponent_prior_draws[#]',(SELECT json(value) FROM "
         "json_each(context,'$.opponent_prior_draws') WHERE json_extract(value,'$.player')='Ann'))"},
        {"the list not a list", "json_set(context,'$.opponent_prior_draws','Ann')"},
        {"an entry without its draws",
         "json_set(context,'$.opponent_prior_draws',(SELECT json_group_array(json_remove(value,'$.draws')) FROM "
         "json_each(context,'$.opponent_prior_draws')))"},
        {"no JSON at all", "'{\"opponent_prior_draws\":['"},
    };
    // Each damage is made from the kept rows, so it is the only one.
    const auto damaged = [&](const std::string& context) {
        // The inner SELECT offers the kept column under the name context, so the expression works
        // on the undamaged text of the row with the same event_index and not on what the previous
        // case left behind.
        unsealed("UPDATE stat_research_decisions SET context=(SELECT " + context +
                 " FROM (SELECT k.context AS context FROM kept_contexts k WHERE "
                 "k.event_index=stat_research_decisions.event_index))" + rows);
        return split(breakdown(request(builtin("vpip"), "opponent_position")));
    };
    for (const auto& c : cases) EXPECT_EQ(damaged(c.context), unproved) << c.damage;
    // The bare column name writes the kept text back. The position is proved again, so the
    // failures above came from the damage and not from the update as such.
    EXPECT_EQ(damaged("context"), proved);
}

TEST_F(ProfileBreakdown, PagesOneBucketNewestFirstWithReplayTargets) {
    json body = request(builtin("vpip"), "position_vs_opponent", account("Bob"),
                        selection(R"({"opponent_position":"not_applicable","position":"SB"})", "hits"));
    body["selection"]["limit"] = 3;
    const json packet = breakdown(body);
    // The total counts the whole bucket, whatever the limit: four hands match although three fit
    // on the page.
    EXPECT_EQ(packet["total"], 4);
    // Hand 7003 is missing from the ids below because its raise puts it in the button's bucket.
    // The size check is fatal so that the first row can be read safely.
    ASSERT_EQ(packet["hands"].size(), 3u);
    // The fixture's hands share one time, so the newest row id comes first.
    EXPECT_EQ(packet["ids"], json::array({hand("7005"), hand("7004"), hand("7002")}));
    const json& first = packet["hands"][0];
    EXPECT_EQ(first["id"], hand("7005"));
    EXPECT_EQ(first["breakdown_accounts"][0]["player"], "Bob");
    EXPECT_EQ(first["breakdown_accounts"][0]["hits"], 1);
    EXPECT_EQ(first["breakdown_accounts"][0]["anchors"][0]["anchor_state"], "known");
    const json& replay = first["replay_targets"];
    EXPECT_EQ(replay["hand_id"], hand("7005"));
    EXPECT_TRUE(replay["complete"].get<bool>());
    // Bob's one counted decision in this hand is the call, so the replay has one target, and
    // complete says that none was cut.
    ASSERT_EQ(replay["targets"].size(), 1u);
    EXPECT_EQ(replay["targets"][0]["kind"], "call");
    EXPECT_EQ(replay["targets"][0]["round"], 0);
    EXPECT_EQ(replay["targets"][0]["player"], "Bob");

    // Offsets count hands from the newest: three are skipped and the oldest remains. At offset 4
    // the page lies past the end, yet the total still reports the four matches.
    body["selection"]["offset"] = 3;
    const json rest = breakdown(body);
    EXPECT_EQ(rest["ids"], json::array({hand("7001")}));
    body["selection"]["offset"] = 4;
    EXPECT_EQ(breakdown(body)["total"], 4);
}

// The page is read with the summary: the groups stay those of the plain
// summary, each bucket's page counts its unique hands, and no bucket pages
// the union of them all.
TEST_F(ProfileBreakdown, PagesAgreeWithTheGroupsTheyAreReadWith) {
    const json summary = breakdown(request(builtin("vpip"), "position_vs_opponent"));
    ASSERT_GE(summary["groups"].size(), 2u);
    // A set, so that a hand listed under two buckets counts once, as it must in the page over all
    // of them.
    std::set<int64_t> every;
    for (const json& group : summary["groups"]) {
        json body = request(builtin("vpip"), "position_vs_opponent", account("Bob"), selection(group["bucket"]));
        // The widest page allowed, since 101 is refused. Every hand of this fixture fits, so the
        // page size can be compared with the group's count.
        body["selection"]["limit"] = 100;
        const json packet = breakdown(body);
        // Choosing a bucket changes the page and not the summary: the groups must be the same as
        // without a selection.
        EXPECT_EQ(packet["groups"], summary["groups"]);
        EXPECT_EQ(packet["total"], group["unique_hands"]) << group["bucket"];
        EXPECT_EQ(packet["hands"].size(), group["unique_hands"].get<std::size_t>()) << group["bucket"];
        for (const json& id : packet["ids"]) every.insert(id.get<int64_t>());
    }
    // A null bucket stands for all of them, so the total must be the size of the union and not the
    // sum over the groups.
    json whole = request(builtin("vpip"), "position_vs_opponent", account("Bob"), selection(nullptr));
    whole["selection"]["limit"] = 100;
    const json packet = breakdown(whole);
    EXPECT_EQ(packet["groups"], summary["groups"]);
    EXPECT_EQ(packet["total"], static_cast<int64_t>(every.size()));
    EXPECT_EQ(packet["ids"].get<std::set<int64_t>>(), every);
    // A bucket naming one axis of a two-axis breakdown is no group of it.
    EXPECT_THROW(breakdown(request(builtin("vpip"), "position_vs_opponent", account("Bob"),
                                   selection(R"({"position":"SB"})"))),
                 breakdown::BreakdownConflict);
}

TEST_F(ProfileBreakdown, AliasPagesListEverySeatedMemberAndSumTheirNets) {
    store->save_alias({{"id", "pair"}, {"name", "Pair"}, {"kind", "group"},
                       {"members", json::array({{{"room", "PokerStars"}, {"player", "Ann"}},
                                                {{"room", "PokerStars"}, {"player", "Bob"}}})}});
    const json alias = qm::alias_scope::read_alias(*store->db, "pair");
    // Ann alone contributes to the button's bucket; Bob sat in every hand.
    const json packet = breakdown(request(builtin("vpip"), "position",
                                          {{"kind", "alias"}, {"id", "pair"}, {"revision", alias["revision"]}},
                                          selection(R"({"position":"BTN"})")));
    // Ann holds the button in all five hands, so each of them belongs to the page although Bob was
    // never there.
    ASSERT_EQ(packet["hands"].size(), 5u);
    for (const json& row : packet["hands"]) {
        ASSERT_EQ(row["members"].size(), 2u);
        EXPECT_TRUE(row["overlap"].get<bool>());
        // Both members are counted because both were seated, while breakdown_accounts names Ann
        // alone, whose position matched the bucket.
        EXPECT_EQ(row["alias_player_hands"], 2);
        ASSERT_EQ(row["breakdown_accounts"].size(), 1u);
        EXPECT_EQ(row["breakdown_accounts"][0]["player"], "Ann");
        // The expected net is summed straight from the stored facts over both players. A page that
        // added up just the contributing account would leave out Bob's result and fail here.
        const auto nets = qm::testing::query(
            *store->db, "SELECT SUM(net) FROM participant_facts WHERE hand_row_id=" + row["id"].dump() +
                            " AND player IN ('Ann','Bob')");
        EXPECT_EQ(row["net"], std::get<int64_t>(nets[0][0]));
        EXPECT_EQ(row["alias_net"], row["net"]);
    }
}

TEST_F(ProfileBreakdown, RefusesMalformedRequestsBeforeReading) {
    // The starting point is a valid request, and each case damages a fresh copy of it, so a
    // refusal is due to that one change.
    const json good = request(builtin("vpip"), "position");
    struct Case {
        std::function<void(json&)> damage;
        std::string message;
    };
    // Some damages need a second edit to reach the check they are meant for. A selection without a
    // source revision is refused for that reason first, so the later selection cases supply "r".
    // Likewise the alias case with a player filter gives a well-formed id and revision. A schema
    // version of true must be refused and not read as 1.
    const std::vector<Case> cases = {
        {[](json& b) { b["extra"] = 1; }, "Choose the complete profile statistic breakdown request"},
        {[](json& b) { b.erase("selection"); }, "Choose the complete profile statistic breakdown request"},
        {[](json& b) { b["schema_version"] = true; }, "Unsupported profile breakdown schema"},
        {[](json& b) { b["schema_version"] = 3; }, "Unsupported profile breakdown schema"},
        {[](json& b) { b["filters"]["colour"] = "red"; }, "Unknown profile breakdown filters"},
        {[](json& b) { b["population"] = "Bob"; }, "Choose one exact profile population"},
        {[](json& b) { b["population"]["extra"] = 1; }, "Choose the complete account population"},
        {[](json& b) { b["population"]["player"] = ""; }, "Choose one exact room and player"},
        {[](json& b) { b["filters"]["player"] = "Ann"; }, "Account population and report filters disagree"},
        {[](json& b) { b["population"] = {{"kind", "alias"}, {"id", "a b"}, {"revision", std::string(64, 'a')}}; },
         "Choose a saved alias"},
        {[](json& b) { b["population"] = {{"kind", "alias"}, {"id", "ab"}, {"revision", "A"}}; },
         "Provide the current alias revision"},
        {[](json& b) {
             b["population"] = {{"kind", "alias"}, {"id", "ab"}, {"revision", std::string(64, 'a')}};
             b["filters"]["player"] = "Ann";
         },
         "A saved alias cannot substitute a single-player filter"},
        {[](json& b) { b["population"]["kind"] = "table"; }, "Choose an account or saved alias population"},
        {[](json& b) { b["filters"].erase("currency"); },
         "Choose one exact family, game, ruleset, currency and source unit scale"},
        {[](json& b) { b["statistic"]["id"] = ""; }, "Choose a statistic identity"},
        {[](json& b) { b["statistic"]["version"] = 0; }, "Invalid statistic version"},
        {[](json& b) { b["statistic"]["definition_hash"] = "ABC"; }, "Choose the exact statistic definition hash"},
        {[](json& b) { b["statistic"].erase("version"); }, "Choose the complete immutable statistic pin"},
        {[](json& b) { b["dimension"] = "seat"; }, "Unknown positional breakdown dimension"},
        {[](json& b) { b["expected_source_revision"] = "a\nb"; }, "Invalid profile source revision"},
        {[](json& b) { b["selection"] = selection(nullptr); }, "Contributing histories require the report source revision"},
        {[](json& b) {
             b["selection"] = selection("");
             b["expected_source_revision"] = "r";
         },
         "Choose an exact returned positional bucket"},
        {[](json& b) {
             b["selection"] = selection(nullptr, "misses");
             b["expected_source_revision"] = "r";
         },
         "Unknown contributing hand mode"},
        {[](json& b) {
             b["selection"] = selection(nullptr);
             b["selection"]["limit"] = 101;
             b["expected_source_revision"] = "r";
         },
         "Invalid hand page limit"},
    };
    for (const Case& item : cases) {
        json body = good;
        item.damage(body);
        // admission is called on its own, without the service, so these refusals depend on the
        // body and not on what the store holds. The body is printed on failure to show which case
        // it was.
        EXPECT_EQ(error_text([&] { breakdown::admission(body); }), item.message) << body.dump();
    }
}

TEST_F(ProfileBreakdown, StaleOrUnreconcilableSelectionsConflict) {
    // Catches the conflict type alone, so another exception escapes and fails the test. The return
    // type is spelled out because what() points into the exception, which is gone once the handler
    // returns; the string keeps a copy.
    const auto conflict = [&](const json& body) -> std::string {
        try {
            breakdown(body);
        } catch (const breakdown::BreakdownConflict& error) {
            return error.what();
        }
        return "no conflict";
    };
    json stale = request(builtin("vpip"), "position");
    stale["expected_database_epoch"] = std::string(32, '0');
    EXPECT_EQ(conflict(stale), "The profile database changed; reopen its statistic");
    json moved = request(builtin("vpip"), "position");
    moved["expected_source_revision"] = "elsewhere";
    EXPECT_EQ(conflict(moved), "The profile source changed; refresh the statistic breakdown");
    json changed = request(builtin("vpip"), "position");
    // The hash has the right form, so it passes the check of the request's shape and fails when
    // compared with the stored statistic.
    changed["statistic"]["definition_hash"] = std::string(64, 'a');
    EXPECT_EQ(conflict(changed), "The immutable statistic changed; reopen its exact revision");
    // A bucket is its canonical text: a blank makes it another bucket.
    EXPECT_EQ(conflict(request(builtin("vpip"), "position", account("Bob"), selection(R"({"position": "SB"})"))),
              "The selected position bucket is no longer in this report");

    // vpip is not a ratio, so its missed opportunities cannot be paged. The mode itself is known,
    // which is why the refusal differs from the one for an unknown mode.
    EXPECT_EQ(error_text([&] {
                  breakdown(request(builtin("vpip"), "position", account("Bob"), selection(nullptr, "denominator")));
              }),
              "Denominator samples belong to action ratios");
}

}  // namespace profile_breakdown_test
