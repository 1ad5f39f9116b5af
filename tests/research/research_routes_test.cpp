// The research routes on the store's checked road: a frozen saved group
// pooled over its exact accounts with its membership hash, an expression
// component researched through its pinned leaf and metric, a HUD
// population held to its admitted revision, the refusals of the pins in
// their order, and the per-hand accounts of a grouped sample page.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/hud/hud_populations.hpp"
#include "quill_mark/hud/hud_scope.hpp"
#include "quill_mark/reports/report_service.hpp"
#include "quill_mark/research/research_routes.hpp"
#include "quill_mark/statistics/alias_scope.hpp"
#include "quill_mark/statistics/statistic_evaluation.hpp"
#include "quill_mark/statistics/statistic_expressions.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "quill_mark/store/hud_values.hpp"
#include "research/research_fixture.hpp"
#include "support/error_text.hpp"

namespace research_routes_test {

using nlohmann::json;

// The store holds three hands in one room and two saved aliases, a group of two players and a
// person. Tests start from grouped, a request with its pins in place, and change one thing at a
// time.
class ResearchRoutes : public qm::testing::ResearchStore {
protected:
    void SetUp() override {
        // The base SetUp has to run first, since the lines below already use the store.
        ResearchStore::SetUp();
        json hands = json::array();
        // The hands are numbered 4000 to 4002. The room and the table name matter: the aliases
        // name their players in Club, and the HUD test asks for the table Alpha.
        for (int i = 0; i < 3; ++i) {
            json hand = qm::testing::four_player_hand(std::to_string(4000 + i));
            hand["room"] = "Club";
            hand["table_name"] = "Alpha";
            hands.push_back(hand);
        }
        ASSERT_EQ(qm::testing::import_hands(*store, hands).imported, 3);
        // Members saved out of order: the hash is of the sorted list.
        group = store->save_alias({{"id", "regs"},
                                   {"name", "Regulars"},
                                   {"kind", "group"},
                                   {"members", json::array({{{"room", "Club"}, {"player", "Dee"}},
                                                            {{"room", "Club"}, {"player", "Ann"}}})}});
        // Holds one of the group's own players, but as a person, which gives the refusal test an
        // existing alias of the wrong kind.
        person = store->save_alias({{"id", "ann"},
                                    {"name", "Ann"},
                                    {"kind", "person"},
                                    {"members", json::array({{{"room", "Club"}, {"player", "Ann"}}})}});
    }

    // Gives a group question pinned to its alias revision, dataset and database epoch; extra
    // fields replace or join these. The revision comes from the saved member, so it stays the old
    // one when a test saves the alias again.
    json grouped(json extra = json::object()) {
        json out = {{"statistic_id", "vpip"},
                    {"version", 1},
                    {"alias_id", "regs"},
                    {"alias_revision", group["revision"]},
                    {"expected_dataset", "user"},
                    {"expected_database_epoch", store->database_epoch}};
        out.update(extra);
        return out;
    }

    // Asks the statistics engine for one account directly, without the group route, as the
    // independent side of the comparison.
    json evaluated(const std::string& player) {
        return qm::statistic_evaluation::evaluate(*store->analytics, "vpip", {{"room", "Club"}, {"player", player}});
    }

    // The alias as the store returned it on saving, with the revision that requests must pin.
    json group;
    json person;
};

TEST_F(ResearchRoutes, ASavedGroupPoolsItsFrozenAccounts) {
    const json answer = store->stat_research(grouped());
    const json& packet = answer["research_group"];
    EXPECT_EQ(packet["alias_id"], "regs");
    EXPECT_EQ(packet["alias_revision"], group["revision"]);
    EXPECT_EQ(packet["kind"], "group");
    EXPECT_EQ(packet["name"], "Regulars");
    // The members come back in the order in which they were saved, Dee before Ann.
    EXPECT_EQ(packet["members"], json::array({{{"room", "Club"}, {"player", "Dee"}}, {{"room", "Club"}, {"player", "Ann"}}}));
    const json sorted = json::array({{{"room", "Club"}, {"player", "Ann"}}, {{"room", "Club"}, {"player", "Dee"}}});
    // The hash is taken over the sorted members, so the same accounts saved in another order have
    // the same hash.
    EXPECT_EQ(packet["membership_hash"], qm::hud_manifest::canonical_hash(json{{"members", sorted}}));
    EXPECT_EQ(answer["research_group_basis"], qm::research_routes::RESEARCH_GROUP_BASIS);
    EXPECT_EQ(answer["definition_hash"], qm::hud_manifest::canonical_hash(answer["definition"]));
    // Pooled counts: each member's opportunities and hits, added.
    const json ann = evaluated("Ann"), dee = evaluated("Dee");
    // The counts are added and no rates are averaged: a member with more opportunities weighs
    // more.
    EXPECT_EQ(answer["counts"]["opportunities"], ann["opportunities"].get<int64_t>() + dee["opportunities"].get<int64_t>());
    EXPECT_EQ(answer["counts"]["hits"], ann["hits"].get<int64_t>() + dee["hits"].get<int64_t>());
    EXPECT_GT(answer["counts"]["opportunities"].get<int64_t>(), 0);
    // The question did not pin a source revision, and the answer does not bring one in by itself.
    EXPECT_FALSE(answer.contains("source_revision"));
}

// The requests are chosen so that one particular check answers each of them. Where several pins
// are wrong or missing, the exact message shows which check comes first.
TEST_F(ResearchRoutes, PinsAndAuthoritiesAreRefusedInOrder) {
    // Has the length and the digits of a real hash, so it is not refused for its form.
    const std::string other_hex(64, 'a');
    json only_id = grouped();
    only_id.erase("alias_revision");
    // The current revision: a case that uses it passes the comparison of the source and is refused
    // for what it lacks next. The stale pin lacks a definition hash too, yet is told that the
    // source changed, so the source is compared first.
    const std::string revision = store->read_revision();
    // The conflict flag says which kind of error is due: true where the request was well formed
    // but the stored state has moved on, false where the request itself cannot be accepted.
    const struct {
        const char* name;
        json request;
        bool conflict;
        std::string message;
    } cases[] = {
        {"a single-player filter", grouped({{"player", "Ann"}}), false,
         "Saved-group Research cannot combine a single-player filter with group membership"},
        {"a person alias", grouped({{"alias_id", "ann"}, {"alias_revision", person["revision"]}}), false,
         "Saved-group Research requires a group alias, not a person identity"},
        {"half a group pin", only_id, false, "Group Research requires both alias_id and alias_revision"},
        {"a malformed group id", grouped({{"alias_id", "two words"}}), false, "Choose one exact saved research group"},
        {"a HUD scope", grouped({{"scope", "hud"}}), false,
         "Saved-group Research is historical only; HUD, components and supplied identities are not allowed"},
        {"another epoch", grouped({{"expected_database_epoch", std::string(32, 'f')}}), true,
         "The research database changed; reopen the saved group"},
        {"an unpinned definition hash", grouped({{"expected_definition_hash", other_hex}}), false,
         "Research definition hashes require an explicit source-pinned saved group"},
        {"a source pin without authority",
         {{"statistic_id", "vpip"}, {"version", 1}, {"expected_source_revision", revision}}, false,
         "Source-pinned Research requires an explicit saved historical group"},
        {"a stale source pin", grouped({{"expected_source_revision", "stale"}}), true,
         "The saved-group source changed; reopen the exact matrix"},
        {"a source pin without its definition hash", grouped({{"expected_source_revision", revision}}), false,
         "Source-pinned Research requires the immutable statistic body hash"},
        {"another shown basis",
         {{"statistic_id", "vpip"}, {"version", 1}, {"holding_basis", "later_reveal"},
          {"expected_source_revision", revision}, {"expected_dataset", "user"},
          {"expected_database_epoch", store->database_epoch}},
         false, "Shown unchanged Research requires its exact holding basis and source snapshot pin"},
        {"a named group without its original opportunity",
         {{"statistic_id", "vpip"}, {"version", 1}, {"holding_basis", "later_reveal_unchanged"},
          {"holding_group", json::object()}},
         false, "Named holding groups require their original before-decision opportunity"},
    };
    // Both catches check the flag, so the right message under the wrong type of error still fails.
    // An error of another type leaves the loop and fails the test.
    for (const auto& c : cases) {
        try {
            store->stat_research(c.request);
            ADD_FAILURE() << c.name << " was answered";
        } catch (const qm::core::ConflictError& error) {
            EXPECT_TRUE(c.conflict) << c.name;
            EXPECT_EQ(std::string(error.what()), c.message) << c.name;
        } catch (const qm::core::ValueError& error) {
            EXPECT_FALSE(c.conflict) << c.name;
            EXPECT_EQ(std::string(error.what()), c.message) << c.name;
        }
    }
    // A group revised since the question was asked is a conflict.
    store->save_alias({{"id", "regs"},
                       {"name", "Regulars"},
                       {"kind", "group"},
                       {"expected_revision", group["revision"]},
                       {"members", json::array({{{"room", "Club"}, {"player", "Ann"}}})}});
    // The group now has one member and a new revision, while grouped still sends the revision from
    // SetUp. Answering would pool other accounts than the ones asked about.
    EXPECT_THROW(store->stat_research(grouped()), qm::alias_scope::AliasScopeConflict);
}

// Pins the source, the definition and the full game and money scope at once; then one pin is left
// out, one is changed, and the complete request is answered.
TEST_F(ResearchRoutes, ASourcePinnedGroupQuestionCarriesItsPinsBack) {
    // A decision statistic: an ordinary draw percentage whose every
    // opportunity is its own anchor.
    const json raises = store->save_definition({{"name", "Raises"},
                                                {"source", "decision"},
                                                {"families", {"draw"}},
                                                {"opportunity", {{"field", "kind"}, {"op", "eq"}, {"value", "raise"}}},
                                                {"hit", {{"field", "kind"}, {"op", "eq"}, {"value", "raise"}}}});
    // The source revision is read after the definition was saved, so the pin names the store as it
    // stands when the question is asked.
    json request = grouped({{"statistic_id", raises["id"]},
                            {"version", raises["version"]},
                            {"expected_source_revision", store->read_revision()},
                            {"expected_definition_hash", qm::hud_manifest::canonical_hash(raises)}});
    // The game scope is copied from a stored row and not written out. The three hands come from
    // the same builder, so one row can speak for all of them.
    auto game = db().prepare(
        "SELECT room,family,variant,ruleset_id,currency,unit_scale,betting FROM participant_facts LIMIT 1");
    ASSERT_TRUE(game.step());
    for (int i = 0; i < 7; ++i) {
        // The column names double as request fields. Only unit_scale goes over as an integer; the
        // other six are text.
        const std::string name = game.column_name(i);
        request[name] = name == "unit_scale" ? json(game.column_int64(i)) : json(game.column_text(i));
    }
    // The kind of game is kept in another table and has to be added separately to complete the
    // scope.
    request["game_kind"] = db().query_text("SELECT game_kind FROM hand_game_context LIMIT 1").value();

    // One missing field is enough for a refusal, since the pooled money would no longer be held to
    // one exact game.
    json partial = request;
    partial.erase("betting");
    EXPECT_EQ(qm::testing::error_text([&] { store->stat_research(partial); }),
              "Source-pinned group Research requires the exact common draw game and money scope");
    // The hash has a valid form but belongs to another body, so this is a conflict and not a
    // malformed request.
    json changed = request;
    changed["expected_definition_hash"] = std::string(64, 'a');
    EXPECT_THROW(store->stat_research(changed), qm::alias_scope::AliasScopeConflict);

    const json answer = store->stat_research(request);
    // The revision is read again after the answer, so this also shows that asking the question did
    // not move it.
    EXPECT_EQ(answer["source_revision"], store->read_revision());
    EXPECT_EQ(answer["dataset"], "user");
    EXPECT_EQ(answer["database_epoch"], store->database_epoch);
    EXPECT_EQ(answer["definition_hash"], request["expected_definition_hash"]);
    EXPECT_EQ(answer["research_group"]["alias_id"], "regs");
    EXPECT_GT(answer["coverage"]["decisions"].get<int64_t>(), 0);
}

// The expression divides the VPIP hits by the PFR non-hits. Each side can be researched by naming
// it as the component.
TEST_F(ResearchRoutes, AComponentResearchesItsPinnedLeafAndMetric) {
    // Builds one side of the expression. The reference and the coverage requirement are taken from
    // the metadata of version 1 of the statistic, so that the expression is pinned to that exact
    // leaf.
    const auto pin = [&](const char* id, const char* metric) {
        const json metadata = qm::statistic_expressions::metadata(*store->analytics, id, 1);
        return json{{"reference", metadata["reference"]},
                    {"metric", metric},
                    {"coverage_requirement", metadata["coverage_requirement"]}};
    };
    const json expression = store->save_definition(
        {{"kind", "expression"},
         {"name", "VPIP over PFR misses"},
         {"expression",
          {{"schema_version", 1}, {"operation", "count_ratio"}, {"left", pin("vpip", "hits")}, {"right", pin("pfr", "non_hits")}}}});
    // The request names the expression and a side, not the leaf: the route has to find pfr and its
    // metric by itself.
    const json request = {{"statistic_id", expression["id"]}, {"version", expression["version"]}, {"component", "right"}};
    const json misses = store->stat_research(request);
    EXPECT_EQ(misses["definition"]["id"], "pfr");
    // The right side counts non_hits, which becomes the population of misses when the request
    // names none.
    EXPECT_EQ(misses["population"], "misses");
    EXPECT_EQ(misses["expression_context"]["component"], "right");
    // The hash in the packet is that of the leaf that was researched and not that of the
    // expression around it.
    EXPECT_EQ(misses["definition_hash"], misses["expression_context"]["leaf"]["definition_hash"]);
    EXPECT_EQ(misses["spot_analysis_supported"], false);
    EXPECT_GT(misses["coverage"]["decisions"].get<int64_t>(), 0);
    // Among misses no group can hold a hit, in whichever dimension.
    for (const json& item : misses["dimensions"])
        for (const json& bucket : item["groups"]) EXPECT_EQ(bucket["hit_anchors"], 0) << item["id"];
    // The left component counts hits; an explicit population wins.
    json left = request;
    left["component"] = "left";
    EXPECT_EQ(store->stat_research(left)["population"], "hits");
    json chosen = request;
    chosen["population"] = "opportunities";
    EXPECT_EQ(store->stat_research(chosen)["population"], "opportunities");
}

TEST_F(ResearchRoutes, AHudPopulationUsesItsAdmittedRevision) {
    // A statistic with two revisions; the profile admits the newer one.
    json body = {{"name", "Calls"},
                 {"source", "participant"},
                 {"families", {"draw"}},
                 {"opportunity", {{"field", "vpip_opportunity"}, {"op", "eq"}, {"value", 1}}},
                 {"hit", {{"field", "vpip"}, {"op", "eq"}, {"value", 1}}}};
    const json first = store->save_definition(body);
    // Saving under the first id, with the version it replaces, makes a second revision and not a
    // new statistic.
    body["id"] = first["id"];
    body["name"] = "Calls again";
    body["version"] = first["version"];
    const json second = store->save_definition(body);
    ASSERT_EQ(second["version"], 2) << second.dump();
    // The profile names the statistic by id alone; the revision is settled when the manifest is
    // made.
    store->save_profile({{"id", "plain"}, {"name", "plain"}, {"family", "draw"}, {"stats", json::array({first["id"]})}});
    const json answer =
        qm::hud_values::manifest_answer(*store, {{"profile", "plain"}, {"table", "Alpha"}}, "user",
                                         qm::hud_populations::populations);
    ASSERT_EQ(answer["tables"].size(), 1u) << answer.dump();
    // Both references point into the answer, which stays alive and unchanged to the end of the
    // test.
    const json& table = answer["tables"][0];
    const json& manifest = table["hud_manifest"];
    // The rest of the test depends on version 2 being the admitted one, so it stops here
    // otherwise.
    ASSERT_EQ(manifest["definitions"][0]["version"], 2) << manifest["definitions"].dump();
    // A HUD question carries the profile, the binding of the table and the manifest id next to the
    // usual pins, so that it can be matched with the display it came from.
    json request = {{"scope", "hud"},
                    {"statistic_id", first["id"]},
                    {"version", "2"},
                    {"player", "Ann"},
                    {"profile", "plain"},
                    {"binding_id", table["binding_id"]},
                    {"expected_dataset", "user"},
                    {"expected_database_epoch", store->database_epoch},
                    {"expected_hud_manifest", manifest["manifest_id"]}};
    // The scope fields are copied one by one from the manifest, so the question has the same scope
    // as the admitted display.
    for (const auto field : qm::hud_scope::HUD_SCOPE_FIELDS) request[std::string(field)] = manifest["scope"][std::string(field)];
    // The version as text matches the admitted integer.
    const json admitted = store->stat_research(request);
    EXPECT_EQ(admitted["hud_manifest"], manifest);
    EXPECT_EQ(admitted["hud_ownership_version"], 1);
    EXPECT_EQ(admitted["ownership_policy_revision"], manifest["ownership"]["policy_revision"]);
    EXPECT_TRUE(admitted["hud_context_revision"].is_number_integer());
    EXPECT_EQ(admitted["spot_analysis_supported"], false);
    EXPECT_EQ(admitted["filters"]["player"], "Ann");

    // Another revision is a manifest conflict; the same number in another
    // spelling passes the manifest but is not the admitted revision.
    json older = request;
    older["version"] = 1;
    // Read as a number, 02 equals 2 and gets past the manifest check; a later check compares more
    // strictly and refuses it with a message of its own.
    json padded = request;
    padded["version"] = "02";
    // Two fields are added at once, and the message must name both in alphabetical order, not in
    // the order in which they were added.
    json extra = request;
    extra["position"] = "BB";
    extra["colour"] = "red";
    const struct {
        json request;
        std::string message;
    } cases[] = {
        {older, "The HUD statistic definition changed. Reopen its admitted configuration."},
        {padded, "Research must use the admitted statistic revision"},
        {extra, "Unknown research fields: colour, position"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qm::testing::error_text([&] { store->stat_research(c.request); }), c.message);
    }
}

TEST_F(ResearchRoutes, ThePreparedFormIsTheAdmittedView) {
    // The service is pinned to the current source revision, which is the one prepare works from.
    qm::report_service::ReportService service(db(), {.source_revision = store->read_revision()});
    auto prepared = qm::research_routes::prepare(service, grouped());
    EXPECT_EQ(prepared.research_group["alias_id"], "regs");
    // A saved group question has no HUD scope, so there is no manifest.
    EXPECT_TRUE(prepared.manifest.is_null());
    // The alias is resolved during preparation: the group is handed on in research_group, and the
    // remaining question no longer carries its id.
    EXPECT_FALSE(prepared.question.contains("alias_id"));
    // The SQL of the view defines the rows as research and needs its own arguments, so any query
    // over them can be appended. Counting them must give the coverage of the full route for the
    // same question.
    const auto rows = prepared.engine->rows(prepared.view.sql + " SELECT count(*) AS n FROM research", prepared.view.args);
    EXPECT_EQ(qm::testing::int_of(rows.at(0).at("n")), store->stat_research(grouped())["coverage"]["decisions"]);
    EXPECT_GT(qm::testing::int_of(rows.at(0).at("n")), 0);

    const json expression = store->save_definition(
        {{"kind", "expression"},
         {"name", "VPIP less PFR"},
         {"expression",
          {{"schema_version", 1},
           {"operation", "rate_difference"},
           {"left", {{"reference", qm::statistic_expressions::metadata(*store->analytics, "vpip", 1)["reference"]},
                     {"metric", "rate"}}},
           {"right", {{"reference", qm::statistic_expressions::metadata(*store->analytics, "pfr", 1)["reference"]},
                      {"metric", "rate"}}}}}});
    // The same kind of request, a component of an expression, is answered by stat_research, but
    // prepare refuses it: it takes an ordinary statistic only.
    EXPECT_EQ(qm::testing::error_text([&] {
                  qm::research_routes::prepare(
                      service, {{"statistic_id", expression["id"]}, {"version", expression["version"]}, {"component", "left"}});
              }),
              "Prepared Research facets require an ordinary current-source root");
}

TEST_F(ResearchRoutes, AGroupedPageGetsEachHandsMemberAccounts) {
    // The stored row ids are looked up by the hand numbers given in SetUp, as the page and the
    // facts both refer to row ids.
    const int64_t first = qm::testing::row_id_of(*store, "4000");
    const int64_t second = qm::testing::row_id_of(*store, "4001");
    const int64_t third = qm::testing::row_id_of(*store, "4002");
    // Dee's net in the second hand is beyond the exact range.
    exec("UPDATE participant_facts SET net=9007199254740992 WHERE player='Dee' AND hand_row_id=" + std::to_string(second));
    const json members = group["members"];
    // A page needs no more than the ids here. The accounts are written into its hands in place, so
    // the same object is read afterwards.
    nlohmann::ordered_json page = {{"hands", nlohmann::ordered_json::array({{{"id", first}}, {{"id", second}}})}};
    qm::research_routes::attach_group_accounts(*store->analytics, page, {{"room", "Club"}}, members);
    // Reads the expected amounts from the stored facts, so no net is written into the test by
    // hand.
    const auto net = [&](const char* player, int64_t hand) {
        return db().query_int64("SELECT net FROM participant_facts WHERE player='" + std::string(player) +
                                "' AND hand_row_id=" + std::to_string(hand))
            .value();
    };
    const json known = page["hands"][0];
    ASSERT_EQ(known["research_group_accounts"].size(), 2u);
    // Ann comes first although the group was saved with Dee first: the accounts are sorted within
    // each hand.
    EXPECT_EQ(known["research_group_accounts"][0],
              (json{{"room", "Club"}, {"player", "Ann"}, {"net", net("Ann", first)}}));
    EXPECT_EQ(known["research_group_net"], net("Ann", first) + net("Dee", first));
    const json beyond = page["hands"][1];
    // Dee's amount cannot be given exactly and becomes null. Ann's own amount is still shown, but
    // the sum of the hand is null too, since a total without Dee would be wrong.
    EXPECT_TRUE(beyond["research_group_accounts"][1]["net"].is_null());
    EXPECT_EQ(beyond["research_group_accounts"][0]["net"], net("Ann", second));
    EXPECT_TRUE(beyond["research_group_net"].is_null());

    // A hand the filters exclude has no member accounts.
    nlohmann::ordered_json elsewhere = {{"hands", nlohmann::ordered_json::array({{{"id", third}}})}};
    qm::research_routes::attach_group_accounts(*store->analytics, elsewhere, {{"room", "Other"}}, members);
    EXPECT_TRUE(elsewhere["hands"][0]["research_group_accounts"].empty());
    // Without accounts the net is null and not 0, which would read as a hand that broke even.
    EXPECT_TRUE(elsewhere["hands"][0]["research_group_net"].is_null());

    nlohmann::ordered_json unbounded = {{"hands", nlohmann::ordered_json::array()}};
    // The ids 1 to 101 are all positive, so it is the length of the page that is refused.
    for (int i = 1; i <= 101; ++i) unbounded["hands"].push_back({{"id", i}});
    // Here the page is short and the id is what is wrong. Both cases get the same message.
    nlohmann::ordered_json negative = {{"hands", nlohmann::ordered_json::array({{{"id", -1}}})}};
    for (auto* bad : {&unbounded, &negative}) {
        EXPECT_EQ(qm::testing::error_text([&] {
                      qm::research_routes::attach_group_accounts(*store->analytics, *bad, json::object(), members);
                  }),
                  "Grouped Research money requires a bounded exact hand page");
    }
}

}  // namespace research_routes_test
