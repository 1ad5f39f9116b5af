// The positional HUD breakdown over an admitted table: the groups of every
// dimension reconcile with the HUD's own value, the history page stays bound
// to the summary the user saw, and the only-live basis follows the pair
// projection.

#include "quill_mark/research/hud_statistic_breakdown.hpp"

#include <gtest/gtest.h>

#include <string>

#include "quill_mark/conditions/contract_pins.hpp"
#include "quill_mark/hud/hud_pins.hpp"
#include "quill_mark/hud/hud_populations.hpp"
#include "quill_mark/hud/hud_scope.hpp"
#include "quill_mark/hud/only_live_opponent.hpp"
#include "quill_mark/maintenance/research_backfill.hpp"
#include "quill_mark/statistics/recorded_three_bet.hpp"
#include "quill_mark/store/hud_values.hpp"
#include "research/profile_fixture.hpp"
#include "support/error_text.hpp"

namespace hud_breakdown_test {

using nlohmann::json;
using qm::testing::error_text;
namespace hsb = qm::hud_statistic_breakdown;

// The last entry joins the other two, so each of its buckets is a JSON text holding both keys,
// such as BTN for opponent_position with SB for position.
constexpr const char* DIMENSIONS[] = {"position", "opponent_position", "position_vs_opponent"};

// Ann (button), Bob (small blind) and Cy (big blind) at table Alpha; the
// profile "plain" shows VPIP, PFR and the recorded 3-bet per account, "sum"
// combines the person
// alias "blinds" of Bob and Cy.
class HudBreakdown : public qm::testing::ProfileStore {
protected:
    // Keyed by profile id and filled by admit(). request() copies its pins from here, so a request
    // built before a second admit() still carries the earlier manifest.
    json tables = json::object();

    void SetUp() override {
        // The club's own room: every seat counts under its HUD ownership.
        qm::prior_lines::install_prior_lines();
        json hands = json::array();
        namespace lines = qm::testing::lines;
        // Each hand is copied out of the list, because its room has to be rewritten before the
        // import: the alias below names its members by room "Club" as well as by player.
        for (json hand : {lines::limped("7001"), lines::limped("7002"), lines::raised("7003"),
                          lines::folded_to_blinds("7004", 2, 4), lines::folded_to_blinds("7005", 1, 2)}) {
            hand["room"] = "Club";
            hands.push_back(std::move(hand));
        }
        store = qm::testing::store_with_hands(dir, hands);
        qm::condition_pins::install();
        store->save_alias({{"id", "blinds"},
                           {"name", "Blinds"},
                           {"kind", "person"},
                           {"members", json::array({{{"room", "Club"}, {"player", "Bob"}},
                                                    {{"room", "Club"}, {"player", "Cy"}}})}});
        // Admission comes last, so that the manifests are taken with the hands, the pins and the
        // "blinds" alias already in the store.
        admit();
    }

    // The admitted tables of both profiles.
    void admit() {
        // The two profiles differ just in combine_person_aliases, so a difference between their
        // breakdowns comes from the alias and not from the statistics shown.
        for (const auto& [id, combine] : {std::pair{"plain", false}, std::pair{"sum", true}}) {
            store->save_profile({{"id", id},
                                 {"name", id},
                                 {"family", "draw"},
                                 {"stats", json::array({"vpip", "pfr", "three_bet"})},
                                 {"stat_versions", {{"three_bet", qm::recorded_three_bet::VERSION}}},
                                 {"combine_person_aliases", combine}});
            const json answer = qm::hud_values::manifest_answer(*store, {{"profile", id}, {"table", "Alpha"}}, "user",
                                                                qm::hud_populations::populations);
            // The entry at index 0 is kept, so the answer must hold exactly one table. A failed
            // ASSERT leaves admit() alone; the test body that called it would go on with the older
            // entry in `tables`.
            ASSERT_EQ(answer["tables"].size(), 1u) << answer.dump();
            tables[id] = answer["tables"][0];
        }
    }

    // The summary request of `player`'s `id` cell, pinned as admitted.
    json request(const std::string& player, const std::string& dimension, const json& extra = json::object(),
                 const std::string& profile = "plain", const std::string& id = "vpip") const {
        // `at` throws for a profile that was not admitted, where the non-const operator would have
        // quietly added a null entry.
        const json& table = tables.at(profile);
        const json& manifest = table["hud_manifest"];
        json params = {{"scope", "hud"},
                       {"player", player},
                       {"profile", profile},
                       {"binding_id", table["binding_id"]},
                       {"expected_dataset", "user"},
                       {"expected_database_epoch", manifest["database_epoch"]},
                       {"expected_hud_manifest", manifest["manifest_id"]},
                       {"id", id},
                       {"dimension", dimension}};
        // The version is not passed in by the test but looked up by id in the manifest, so the
        // request names the same definition the HUD cell was admitted with. An id outside the
        // manifest leaves the request without a version.
        for (const json& reference : manifest["definitions"])
            if (reference["id"] == id) params["version"] = reference["version"];
        // The scope fields are copied one by one to the top level of the request, where the report
        // expects them next to the other pins.
        for (const auto field : qm::hud_scope::HUD_SCOPE_FIELDS) {
            params[std::string(field)] = manifest["scope"][std::string(field)];
        }
        // Some callers pass `{}`, which makes a null json, and update() throws on null, hence the
        // check. As the extras are applied last, they can also replace a pin set above.
        if (!extra.is_null()) params.update(extra);
        return params;
    }

    // `hands` chooses between the summary (false) and a history page (true). A new service is made
    // for each call, so two runs share the store but not a service object.
    json run(const json& params, bool hands = false) {
        auto reports = service();
        return reports.wrapped(params, [&] { return hsb::report(reports, params, hands); });
    }

    // The HUD's own value of the same cell.
    json scalar(const json& params) {
        // Only the dimension is dropped; the manifest, epoch, scope and version pins stay. The HUD
        // value and the breakdown are therefore asked for under one and the same authority.
        json authority = params;
        authority.erase("dimension");
        auto reports = service();
        return reports.statistic(authority);
    }

    // A history page of `summary`, pinned to it.
    json page_request(const json& params, const json& summary, const json& bucket, const char* mode = "opportunities") {
        // Both pins come from the summary packet itself. A null bucket asks for all groups, and
        // the limit of 10 exceeds the hands in these tests, so one page holds the whole result. An
        // only-live page needs a further pin, which the caller adds.
        json out = params;
        out.update({{"expected_generation", summary["generation"]},
                    {"expected_source_revision", summary["source_revision"]},
                    {"bucket", bucket},
                    {"mode", mode},
                    {"limit", 10},
                    {"offset", 0}});
        return out;
    }

    // Reduces each group to a triple of bucket, hits and opportunities, so that one comparison
    // covers the whole table, the order of its groups included.
    static json split(const json& packet) {
        json out = json::array();
        for (const json& group : packet["groups"]) out.push_back({group["bucket"], group["hits"], group["opportunities"]});
        return out;
    }
};

TEST_F(HudBreakdown, GroupsOfEveryDimensionSumToTheHudValue) {
    for (const char* player : {"Ann", "Bob", "Cy"}) {
        for (const char* id : {"vpip", "pfr"}) {
            // The HUD value does not depend on the dimension, so it is read once and held against
            // three breakdowns: six values against eighteen packets in all.
            const json value = scalar(request(player, "position", {}, "plain", id));
            for (const char* dimension : DIMENSIONS) {
                SCOPED_TRACE(std::string(player) + " " + id + " " + dimension);
                const json packet = run(request(player, dimension, {}, "plain", id));
                EXPECT_EQ(packet["counts"]["hits"], value["hits"]);
                EXPECT_EQ(packet["counts"]["opportunities"], value["opportunities"]);
                int64_t hits = 0, opportunities = 0;
                for (const json& group : packet["groups"]) {
                    hits += group["hits"].get<int64_t>();
                    opportunities += group["opportunities"].get<int64_t>();
                }
                // The packet's own totals were compared above; this adds up the groups
                // independently. A decision missing from the groups, or placed in two of them,
                // would show up here even with correct totals.
                EXPECT_EQ(hits, value["hits"]);
                EXPECT_EQ(opportunities, value["opportunities"]);
                EXPECT_EQ(packet["hud_manifest"], tables["plain"]["hud_manifest"]);
            }
        }
    }
    // Bob completes four small blinds unopened and folds once to Ann's raise.
    const json bob = run(request("Bob", "position_vs_opponent"));
    // Hits and opportunities add up to 4 of 5. The order matters too: group 0 is the fold against
    // BTN and group 1 the unopened completions, and later checks pick groups by these indexes.
    EXPECT_EQ(split(bob), json::parse(R"([["{\"opponent_position\":\"BTN\",\"position\":\"SB\"}",0,1],
                                          ["{\"opponent_position\":\"not_applicable\",\"position\":\"SB\"}",4,4]])"));
    EXPECT_EQ(bob["kind"], "hud_statistic_breakdown");
    EXPECT_EQ(bob["schema_version"], 1);
    EXPECT_EQ(bob["population"], json::parse(R"({"kind":"account","members":[{"player":"Bob","room":"Club"}]})"));
    EXPECT_EQ(bob["subject"], json::parse(R"({"player":"Bob","room":"Club"})"));
    EXPECT_EQ(bob["counting_unit"], "player hands");
    EXPECT_EQ(bob["filters"]["player"], "Bob");
    EXPECT_EQ(bob["groups"][1]["unique_hands"], 4);
    EXPECT_EQ(bob["groups"][1]["account_hands"], 4);
    // A summary carries both keys with null values. They are filled in on history pages, where
    // `total` counts the hands and `selection` repeats the paging.
    EXPECT_EQ(bob["selection"], nullptr);
    EXPECT_EQ(bob["total"], nullptr);
    // What publication re-checks: the authority and the context revision.
    EXPECT_EQ(bob["_hud_publication_params"]["version"], 1);
    // These parameters are the request without its dimension, in the same form that scalar()
    // sends.
    EXPECT_FALSE(bob["_hud_publication_params"].contains("dimension"));
    EXPECT_EQ(bob["_hud_publication_context_revision"], bob["hud_context_revision"]);
    EXPECT_EQ(bob["generation"].get<std::string>().size(), 64u);
    // The same summary twice is the same pin; another dimension is another.
    EXPECT_EQ(run(request("Bob", "position_vs_opponent"))["generation"], bob["generation"]);
    EXPECT_NE(run(request("Bob", "position"))["generation"], bob["generation"]);
}

TEST_F(HudBreakdown, APersonAliasCountsEveryMemberAndPagesOverlappingHistories) {
    // The request names Bob alone. That Cy is counted as well follows from the "sum" profile,
    // whose manifest was admitted with aliases combined.
    const json params = request("Bob", "position", {}, "sum");
    const json packet = run(params);
    ASSERT_EQ(packet["population"]["kind"], "person_alias") << packet.dump();
    EXPECT_EQ(packet["population"]["members"].size(), 2u);
    EXPECT_EQ(packet["counts"]["opportunities"], scalar(params)["opportunities"]);
    // Five hands with one opportunity for each of the two members give 10.
    EXPECT_EQ(packet["counts"]["opportunities"], 10);
    EXPECT_EQ(packet["_alias_publication_guard"]["id"], "blinds");
    // Both blinds played every hand.
    int64_t unique = 0, accounts = 0;
    for (const json& group : packet["groups"]) {
        unique += group["unique_hands"].get<int64_t>();
        accounts += group["account_hands"].get<int64_t>();
    }
    EXPECT_EQ(unique, 10);  // once per position group: SB and BB
    EXPECT_EQ(accounts, 10);
    const json page = run(page_request(params, packet, nullptr), true);
    // Both members appear in each hand, so the 10 account hands fold into 5 histories: the page
    // lists a shared hand once and names both accounts inside it.
    ASSERT_EQ(page["total"], 5);
    for (const json& history : page["hands"]) {
        EXPECT_TRUE(history["overlap"].get<bool>());
        EXPECT_EQ(history["members"].size(), 2u);
        EXPECT_EQ(history["breakdown_accounts"].size(), 2u);
    }
}

TEST_F(HudBreakdown, CalculatingCoverageNullsEveryGroupValue) {
    // Cy 3-bets Ann's open in a sixth hand; his response to her first open
    // waits without its funding rows.
    json reraised = qm::testing::lines::tree_hand(
        "7006", {qm::testing::ev("post", "Bob", 1), qm::testing::ev("post", "Cy", 2), qm::testing::ev("raise", "Ann", 4),
                 qm::testing::ev("fold", "Bob"), qm::testing::ev("raise", "Cy", 4), qm::testing::ev("fold", "Ann"),
                 qm::testing::ev("return", "Cy", 2), qm::testing::ev("collect", "Cy", 9)});
    reraised["room"] = "Club";
    ASSERT_EQ(qm::testing::import_hands(*store, json::array({reraised})).imported, 1);
    // The import came after SetUp's admission, so the tables are admitted again and request() pins
    // the state that includes hand 7006.
    admit();
    // The rows are removed after the admission, so the gap is met when the breakdown runs and not
    // when the manifest is taken.
    store->db->exec("DELETE FROM stack_depth_hands WHERE hand_row_id=" + std::to_string(hand("7003")));
    const json params = request("Cy", "position_vs_opponent", json::object(), "plain", "three_bet");
    const json packet = run(params);
    // value() returns a temporary, so a missing coverage gives null for "state" and a readable
    // failure instead of an exception.
    ASSERT_EQ(packet["counts"].value("coverage", json())["state"], "calculating") << packet["counts"].dump();
    // Without this check an empty group list would let the loop below pass without testing
    // anything.
    ASSERT_FALSE(packet["groups"].empty()) << packet["counts"].dump();
    for (const json& group : packet["groups"]) {
        // The counts remain integers while hands are still waiting, but no percentage is given,
        // since it could change once they arrive. The waiting state of the total is repeated on
        // each group.
        EXPECT_EQ(group["value"], nullptr) << group.dump();
        EXPECT_EQ(group["coverage"], packet["counts"]["coverage"]);
        EXPECT_TRUE(group["opportunities"].is_number_integer());
    }
}

TEST_F(HudBreakdown, HistoryPagesAreBoundToTheirSummary) {
    const json params = request("Bob", "position_vs_opponent");
    const json summary = run(params);
    // Group 0 is Bob's single fold to the button's raise, so the page below must hold exactly one
    // hand.
    const json raised = summary["groups"][0]["bucket"];
    const json page = run(page_request(params, summary, raised), true);
    EXPECT_EQ(page["total"], 1);
    ASSERT_EQ(page["hands"].size(), 1u);
    const json& history = page["hands"][0];
    EXPECT_EQ(page["ids"], json::array({history["id"]}));
    EXPECT_EQ(history["replay_targets"]["complete"], true);
    ASSERT_EQ(history["replay_targets"]["targets"].size(), 1u);
    EXPECT_EQ(history["replay_targets"]["targets"][0]["kind"], "fold");
    EXPECT_EQ(history["breakdown_accounts"][0]["anchors"][0]["opponent_position"], "BTN");
    // Bob folds to the raise, so his net of -1 is just what he had put in before.
    EXPECT_EQ(history["members"], json::parse(R"([{"net":-1,"player":"Bob","room":"Club"}])"));
    EXPECT_EQ(history["net"], -1);
    EXPECT_FALSE(history["overlap"].get<bool>());
    EXPECT_TRUE(history.contains("review_summary")) << history.dump();
    EXPECT_EQ(page["selection"]["limit"], 10);
    // No bucket pages every group, newest first; misses only the folds.
    const json all = run(page_request(params, summary, nullptr), true);
    EXPECT_EQ(all["total"], 5);
    // Four hits out of five opportunities leave one miss.
    EXPECT_EQ(run(page_request(params, summary, nullptr, "misses"), true)["total"], 1);

    struct Case {
        const char* what;
        json change;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"a stale summary", {{"expected_generation", std::string(64, 'a')}},
         "The HUD position summary changed. Refresh before opening its histories."},
        {"a bucket of another summary", {{"bucket", R"({"position":"SB"})"}},
         "The position bucket is not in this exact HUD summary"},
        {"another source", {{"expected_source_revision", "another"}},
         "The HUD position source changed. Refresh its summary."},
        {"denominator of a percentage", {{"mode", "denominator"}}, "Denominator histories belong to an action ratio"},
        {"a root-depth pin of an ordinary statistic", {{"expected_depth_generation", "1"}},
         "Only an immutable context14 HUD statistic admits a root-depth generation"},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh copy of the page request that succeeded above, so its one
        // change is what causes the refusal.
        json changed = page_request(params, summary, raised);
        changed.update(c.change);
        // The full message is compared, because several checks could refuse the same request and
        // the text shows which one did.
        EXPECT_EQ(error_text([&] { run(changed, true); }), c.message) << c.what;
    }
    // The loop compares texts only; this line also fixes the exception type for a bucket taken
    // from another dimension.
    EXPECT_THROW(run(page_request(params, summary, R"({"position":"SB"})"), true), qm::hud_pins::HudManifestConflict);
}

TEST_F(HudBreakdown, OnlyLiveBasisFollowsThePairProjection) {
    const json params = request("Bob", "opponent_position", {{"opponent_basis", "only_live"}});
    const json built = run(params);
    // Asking for the only-live basis moves the packet to schema 2; the same report without it
    // answers with schema 1, as Bob's summary in the first test shows.
    EXPECT_EQ(built["schema_version"], 2);
    EXPECT_EQ(built["opponent_basis"], "only_live");
    EXPECT_EQ(built["opponent_generation"], qm::only_live_opponent::generation(*store->db));
    // rfind with start position 0 can match only at the beginning, so this tests a prefix.
    EXPECT_EQ(built["boundaries"][2].get<std::string>().rfind("Only-live opponent positions", 0), 0u);
    // Bob's completions face Ann and Cy live; after Ann folds only Cy.
    EXPECT_EQ(split(built), json::parse(R"([["{\"opponent_position\":\"BB\"}",2,2],
                                            ["{\"opponent_position\":\"multiple_live_opponents\"}",2,3]])"));
    // `pinned` deliberately lacks the opponent generation: it serves as the base of the accepted
    // page and, unchanged, as the refused one further down.
    const json pinned = page_request(params, built, built["groups"][0]["bucket"]);
    json page_params = pinned;
    page_params["expected_opponent_generation"] = built["opponent_generation"];
    const json page = run(page_params, true);
    ASSERT_EQ(page["hands"].size(), 2u);
    for (const json& history : page["hands"]) {
        ASSERT_EQ(history["opponent_basis_decisions"].size(), 1u);
        EXPECT_EQ(history["opponent_basis_decisions"][0]["witness"]["state"], "known");
        EXPECT_EQ(history["opponent_basis_decisions"][0]["witness"]["opponent"]["player"], "Cy");
    }
    EXPECT_EQ(error_text([&] { run(pinned, true); }),
              "Only-live opponent histories require their exact dependency generation");

    // Without the pair rows of one hand its decisions wait: "unknown".
    const int64_t hand = this->hand("7005");
    store->db->exec("DELETE FROM pair_depth_hands WHERE hand_row_id=" + std::to_string(hand));
    const json waiting = run(params);
    EXPECT_NE(waiting["opponent_generation"], built["opponent_generation"]);
    // Only hand 7005 moves: BB falls from 2 of 2 to 1 of 1 and "unknown" gains 1 of 1. The sum
    // stays 4 of 5, so a waiting decision is shown and not dropped.
    EXPECT_EQ(split(waiting), json::parse(R"([["{\"opponent_position\":\"BB\"}",1,1],
                                              ["{\"opponent_position\":\"multiple_live_opponents\"}",2,3],
                                              ["{\"opponent_position\":\"unknown\"}",1,1]])"));
    // Once the lane publishes it again, a page of the waiting summary is stale.
    auto batch = qm::research_backfill::build_batch(*store->db, {});
    {
        // The batch is built beforehand; only its publication runs inside the savepoint, and the
        // release keeps the rows.
        auto savepoint = qm::core::Savepoint::named(*store->db, "lane");
        qm::research_backfill::publish_batch(*store->db, batch, {});
        savepoint.release();
    }
    // The BB group now holds just hand 7004, whose own pair rows were not touched. The page is
    // refused all the same, because the pin covers the whole projection and not a single hand.
    json stale = page_request(params, waiting, waiting["groups"][0]["bucket"]);
    stale["expected_opponent_generation"] = waiting["opponent_generation"];
    EXPECT_EQ(error_text([&] { run(stale, true); }),
              "The original live-opponent evidence changed; reopen its positions");
    // With the rows back, the counts equal those of the first summary again.
    EXPECT_EQ(split(run(params)), split(built));
}

}  // namespace hud_breakdown_test
