// Research samples as report methods: a retained-price proof that re-runs
// its research sample through the real page, and the earlier-holding
// preview and recorded-context routes through a running backend.

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/conditions/holding_composition.hpp"
#include "quill_mark/hud/hud_populations.hpp"
#include "quill_mark/hud/hud_scope.hpp"
#include "quill_mark/prior_lines/prior_lines.hpp"
#include "quill_mark/projections/causal_wager_projection.hpp"
#include "quill_mark/projections/stat_research_projection.hpp"
#include "quill_mark/reports/report_service.hpp"
#include "quill_mark/research/research_routes.hpp"
#include "quill_mark/statistics/analytics.hpp"
#include "quill_mark/statistics/statistic_expressions.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "quill_mark/store/hud_values.hpp"
#include "quill_mark/store/research_sample_reports.hpp"
#include "projections/projection_fixture.hpp"
#include "prior_lines/prior_line_lines.hpp"
#include "service/bootstrap_fixture.hpp"
#include "service/route_application.hpp"
#include "support/error_text.hpp"

using nlohmann::json;
using qm::testing::HttpReply;

namespace {

// Under the store's lock: the four-player hand (Ann raises, Cy calls her,
// Dee re-raises, Cy calls again), a decision statistic of calls, and the
// fully pinned question over it with a priced line: an opponent raised and
// the root's player then called the price that opponent set.
json pinned_question(qm::store::Store& store) {
    // The import runs before the guard is taken; the lock covers the direct work on the database
    // connection that follows.
    EXPECT_EQ(store.import_text(json::array({qm::testing::four_player_hand()}).dump(), "hands.json")
                  .to_json()["imported"],
              1);
    std::lock_guard guard(store.lock);
    qm::analytics::Analytics engine(*store.db);
    // Opportunity and hit are the same condition, so each call is both a chance and a hit, and
    // this statistic has no misses.
    const json saved = engine.save_definition({{"name", "Calls"},
                                               {"source", "decision"},
                                               {"families", {"draw"}},
                                               {"opportunity", {{"field", "kind"}, {"op", "eq"}, {"value", "call"}}},
                                               {"hit", {{"field", "kind"}, {"op", "eq"}, {"value", "call"}}}});
    // Adds the two members that both steps share to the plain betting step, so the steps differ
    // only in who acts, what they do and what they face.
    const auto step = [](const char* actor, const char* action, const char* facing, const char* facing_actor) {
        json out = qm::testing::betting_step(actor, 0, {action}, facing, facing_actor);
        // No holding is asked of either step, in keeping with the null holding classifier on the
        // line.
        out["holding"] = nullptr;
        out["occurrence"] = "any";
        return out;
    };
    // The role opponent_1 is bound once and used twice, as the raiser in the first step and as the
    // player faced in the second, which ties the call to that same raiser. Two steps leave one
    // space between them, so gaps has one entry. The normalised line is what goes into the
    // question, and its hash is later taken from there.
    const json line = qm::prior_lines::normalize(
        {{"schema_version", 4},
         {"family", "draw"},
         {"wager_basis", "causal_retained_price_v1"},
         {"bindings", {{{"role", "opponent_1"}, {"basis", "prior_opponent"}, {"anchor_relation", "live"}}}},
         {"steps", {step("opponent_1", "raise", "any", "any"), step("self", "call", "positive", "opponent_1")}},
         {"gaps", {"later"}},
         {"anchor_gap", "later"},
         {"holding_classifier", nullptr}});
    // The game's identity is read from the imported hand instead of being written out here. The
    // statement has to stay on this row until the three columns are read in the return value.
    auto game = store.db->prepare("SELECT family,variant,ruleset_id FROM participant_facts LIMIT 1");
    EXPECT_TRUE(game.step());
    // The revision and both generations are read after the definition is saved, since a save moves
    // the revision, and under one lock, so that together they describe a single state of the
    // store.
    return {{"expected_dataset", "user"},
            {"expected_database_epoch", store.database_epoch},
            {"expected_source_revision", store.read_revision()},
            {"expected_definition_hash", qm::hud_manifest::canonical_hash(saved)},
            {"expected_generation", qm::stat_research_projection::generation(*store.db)},
            {"expected_causal_wager_generation", qm::causal_wager_projection::generation(*store.db)},
            {"statistic_id", saved["id"]},
            {"version", saved["version"]},
            {"prior_line", line},
            {"family", game.column_text(0)},
            {"variant", game.column_text(1)},
            {"ruleset_id", game.column_text(2)},
            {"room", "PokerStars"},
            {"currency", "USD"},
            {"unit_scale", 100},
            {"betting", "limit"},
            {"game_kind", "unknown"}};
}

// Runs the sample page once to find a real root and its witness, asks for a proof of exactly that
// root, then repeats the request with one pin altered at a time.
TEST(ResearchSampleProofs, TheRetainedPriceProofReRunsTheRealSamplePage) {
    // The application installs the prior-line subsystem at start-up.
    qm::prior_lines::install_prior_lines();
    qm::testing::RouteApp app;
    qm::store::Store& store = app.store();
    // Stays unchanged from here on; each request is built from a copy of it.
    const json question = pinned_question(store);

    // The page the proof will re-run: Cy's later calls, witnessed by Ann's
    // raise and the call Cy made facing it.
    const json page = store.stat_research_hands(question);
    // Stops here on an empty page, because the first hand and its first decision are indexed next.
    ASSERT_EQ(page["total"], 1) << page.dump().substr(0, 400);
    EXPECT_EQ(page["dataset"], "user");
    EXPECT_EQ(page["database_epoch"], store.database_epoch);
    EXPECT_EQ(page["source_revision"], question["expected_source_revision"]);
    EXPECT_EQ(page["definition_hash"], question["expected_definition_hash"]);
    EXPECT_EQ(page["filters"]["room"], "PokerStars");
    const json& hand = page["hands"][0];
    const json& root = hand["research_decisions"][0];
    EXPECT_EQ(root["player"], "Cy");
    // The selection below hashes this witness, so it has to be a real object and not null.
    ASSERT_TRUE(root["prior_line_witness"].is_object()) << root.dump();
    // Three things are pinned at once: the decision by player and event index, the hand by row id
    // and digest, and the evidence by the hashes of the line and of its witness. The line is
    // hashed from the question itself, so it is the same line the page was run with.
    const json selected = {{"player", "Cy"},
                           {"event_index", root["event_index"]},
                           {"hand_row_id", hand["id"]},
                           {"source_digest", hand["digest"]},
                           {"line_hash", qm::hud_manifest::canonical_hash(question["prior_line"])},
                           {"witness_hash", qm::hud_manifest::canonical_hash(root["prior_line_witness"])}};

    // The proof request is the page's own question plus the selected root, which lets the proof
    // run the same page again.
    json request = question;
    request["selected_anchor"] = selected;
    const json proof = store.prior_wager_proof(request);
    EXPECT_EQ(proof["kind"], "prior_wager_proof");
    // The proof must arrive at the witness the page showed, not merely at some witness that also
    // fits the line.
    EXPECT_EQ(proof["witness"], root["prior_line_witness"]);
    EXPECT_EQ(proof["definition_hash"], question["expected_definition_hash"]);
    EXPECT_EQ(proof["source_revision"], question["expected_source_revision"]);
    // An empty list would make the loop below pass without checking anything, hence the separate
    // check.
    ASSERT_FALSE(proof["proofs"].empty()) << proof.dump().substr(0, 400);
    for (const json& entry : proof["proofs"]) EXPECT_TRUE(entry["proof"].is_object()) << entry.dump();

    // Another witness, another root or a moved source: the re-run page says so.
    json other = request;
    // Each variant changes one member of a request that has just succeeded, so the refusal can be
    // put down to that member.
    other["selected_anchor"]["witness_hash"] = std::string(64, 'c');
    json ann = request;
    // Only the player changes. The event index and both hashes still describe Cy's decision, so no
    // root on the page can match, and the message is the same as for a changed witness.
    ann["selected_anchor"]["player"] = "Dee";
    json moved = request;
    // A moved revision has a message of its own, which tells the caller to reopen the matrix and
    // does not blame the witness.
    moved["expected_source_revision"] = "1";
    json unpinned = request;
    // The room is emptied but still present: a blank value does not count as an exact money scope.
    unpinned["room"] = "";
    const struct {
        const char* what;
        json sent;
        std::string said;
    } cases[] = {
        {"another witness", other, "Selected prior4 witness is no longer in this exact sample"},
        {"a root outside the line", ann, "Selected prior4 witness is no longer in this exact sample"},
        {"a moved source", moved, "The saved-group source changed; reopen the exact matrix"},
        {"an open money scope", unpinned, "Source-pinned group Research requires the exact common draw game and money scope"},
    };
    // Whole messages are compared, so a change of wording in any of these refusals fails the test.
    for (const auto& c : cases) {
        EXPECT_EQ(qm::testing::error_text([&] { store.prior_wager_proof(c.sent); }), c.said) << c.what;
    }
}

// The proofs' road is the research route itself: a saved group, an
// expression component and a HUD population each reach the sample page
// with the route's own checks and members.
TEST(ResearchSampleProofs, TheProofsRoadAdmitsTheRoutesPopulationAuthorities) {
    // Installed in this test as well, so that it also works when it is run alone.
    qm::prior_lines::install_prior_lines();
    qm::testing::RouteApp app;
    qm::store::Store& store = app.store();
    const json question = pinned_question(store);
    // Saving a group, an expression or a profile moves the source revision:
    // each request is pinned to the current one.
    const auto current = [&](json request) {
        // The guard ends with this function, so the caller holds no lock when it passes the result
        // on. The request is taken by value, which leaves the shared question with its first
        // revision.
        std::lock_guard guard(store.lock);
        request["expected_source_revision"] = store.read_revision();
        return request;
    };
    // Reads the expected net from the stored facts, so the check on the group's accounts does not
    // depend on a number copied from the hand.
    const auto net_of = [&](const char* player) {
        return store.db->query_int64("SELECT net FROM participant_facts WHERE player='" + std::string(player) + "'")
            .value();
    };

    // A saved group: only its members' roots, each hand with their accounts.
    const auto group_of = [&](const char* id, const char* player) {
        // Saving returns the revision that has to travel with the alias id. The source revision is
        // refreshed only after the save, because the save itself moves it; pinning first would
        // send a stale request.
        const json saved = store.save_alias({{"id", id},
                                             {"name", id},
                                             {"kind", "group"},
                                             {"members", json::array({{{"room", "PokerStars"}, {"player", player}}})}});
        json out = question;
        out["alias_id"] = id;
        out["alias_revision"] = saved["revision"];
        return current(out);
    };
    json callers = store.stat_research_hands(group_of("callers", "Cy"));
    // Cy makes the call that the line leads up to, so his one-member group finds the hand.
    EXPECT_EQ(callers["total"], 1);
    EXPECT_EQ(callers["research_group"]["alias_id"], "callers");
    EXPECT_EQ(callers["research_group_basis"], qm::research_routes::RESEARCH_GROUP_BASIS);
    // Four players sat in the hand, but only the group's member is listed, with his own net.
    EXPECT_EQ(callers["hands"][0]["research_group_accounts"],
              json::array({{{"room", "PokerStars"}, {"player", "Cy"}, {"net", net_of("Cy")}}}));
    // Narrowing the page to a group leaves the definition alone, so its hash is the one first
    // pinned.
    EXPECT_EQ(callers["definition_hash"], question["expected_definition_hash"]);
    // Ann's group is valid, but none of her decisions is a root of this line. That gives an empty
    // page, not a refusal.
    EXPECT_EQ(store.stat_research_hands(group_of("raisers", "Ann"))["total"], 0);

    // An expression component: the page researches the pinned leaf, whose
    // hash the question pins.
    json expression;
    {
        // This block also ends the guard before the component request below takes the lock again
        // through current.
        std::lock_guard guard(store.lock);
        qm::analytics::Analytics engine(*store.db);
        // The reference and the coverage requirement are copied from the engine's metadata, so the
        // expression agrees with the leaf as it was saved. The version is fixed at 1, so an id
        // passed here must have that version.
        const auto pin = [&](const json& id, const char* metric) {
            const json metadata = qm::statistic_expressions::metadata(engine, id, 1);
            return json{{"reference", metadata["reference"]},
                        {"metric", metric},
                        {"coverage_requirement", metadata["coverage_requirement"]}};
        };
        // Draws are no opportunity here, a raise is a hit, and a call is an opportunity that
        // misses. The non_hits used on the right side of the ratio therefore include calls.
        const json raises = engine.save_definition({{"name", "Raises"},
                                                    {"source", "decision"},
                                                    {"families", {"draw"}},
                                                    {"opportunity", {{"field", "kind"}, {"op", "ne"}, {"value", "draw"}}},
                                                    {"hit", {{"field", "kind"}, {"op", "eq"}, {"value", "raise"}}}});
        // The two sides use different metrics, hits on the left and non_hits on the right, so the
        // reply's population shows which side was researched.
        expression = engine.save_definition(
            {{"kind", "expression"},
             {"name", "Calls over raise misses"},
             {"expression",
              {{"schema_version", 1},
               {"operation", "count_ratio"},
               {"left", pin(question["statistic_id"], "hits")},
               {"right", pin(raises["id"], "non_hits")}}}});
    }
    // The id and version now name the expression, while the expected definition hash is still that
    // of the leaf. The component member selects which leaf is meant.
    json component = question;
    component["statistic_id"] = expression["id"];
    component["version"] = expression["version"];
    component["component"] = "left";
    json leaf = store.stat_research_hands(current(component));
    // The reply describes the call statistic, not the expression that led to it; the expression
    // appears only as context.
    EXPECT_EQ(leaf["definition"]["id"], question["statistic_id"]);
    EXPECT_EQ(leaf["population"], "hits");
    EXPECT_EQ(leaf["total"], 1);
    EXPECT_EQ(leaf["expression_context"]["component"], "left");
    EXPECT_EQ(leaf["definition_hash"], question["expected_definition_hash"]);

    // A HUD population for a selected priced root: admitted against the
    // table's manifest and answered on HUD-eligible hands only.
    json manifest;
    json binding;
    {
        // The profile has to exist before the manifest is asked for, because the manifest request
        // names it by id.
        store.save_profile(
            {{"id", "calls"}, {"name", "calls"}, {"family", "draw"}, {"stats", json::array({question["statistic_id"]})}});
        const json answer = qm::hud_values::manifest_answer(store, {{"profile", "calls"}, {"table", "Alpha"}}, "user",
                                                            qm::hud_populations::populations);
        // Stops before the first table is indexed if the manifest answer does not hold exactly
        // one.
        ASSERT_EQ(answer["tables"].size(), 1u) << answer.dump();
        manifest = answer["tables"][0]["hud_manifest"];
        binding = answer["tables"][0]["binding_id"];
    }
    // Starts from the plain pinned question and adds what ties it to one seat: the player, the
    // profile, the table's binding and the manifest id.
    json hud = question;
    hud.update({{"scope", "hud"},
                {"player", "Cy"},
                {"profile", "calls"},
                {"binding_id", binding},
                {"expected_hud_manifest", manifest["manifest_id"]}});
    // The scope is copied field by field from the manifest, so the request asks for exactly the
    // population the manifest describes. Going through the shared field list means a field added
    // there is carried over here too.
    for (const auto field : qm::hud_scope::HUD_SCOPE_FIELDS) hud[std::string(field)] = manifest["scope"][std::string(field)];
    // Saving the profile moved the revision, so the pin is renewed after it.
    hud = current(hud);
    // An ordinary page supplies the root to select. It is fetched before the guard below is taken,
    // as current locks for itself.
    json page = store.stat_research_hands(current(question));
    const json& root = page["hands"][0]["research_decisions"][0];
    const json selected = {{"hand_row_id", page["hands"][0]["id"]}, {"player", "Cy"}, {"event_index", root["event_index"]}};
    // The report service works on the database connection directly, so the lock is held here by
    // the caller until the test ends.
    std::lock_guard guard(store.lock);
    // The service is told the revision read under this same guard, so it matches the data the
    // service then reads.
    qm::report_service::ReportService service(*store.db, {.source_revision = store.read_revision()});
    // The selected root is passed beside the request, not inside it. It needs only the hand, the
    // player and the event index, without the hashes a price proof asks for.
    json seated = qm::research_sample_reports::stat_research_hands(service, hud, selected);
    EXPECT_EQ(seated["hud_manifest"], manifest);
    EXPECT_EQ(seated["hud_ownership_version"], 1);
    EXPECT_EQ(seated["source_revision"], hud["expected_source_revision"]);
    EXPECT_EQ(seated["filters"]["player"], "Cy");
    // Without its selected root the pinned HUD question has no authority.
    EXPECT_EQ(qm::testing::error_text([&] { qm::research_sample_reports::stat_research_hands(service, hud); }),
              "Source-pinned Research requires an explicit saved historical group");
}

// Runs the backend inside the test process, so a test can write to its store directly and then
// read the result over HTTP. GoogleTest builds a new fixture object for each test, so no hands or
// groups carry over from one to the next.
class ResearchSampleRoutes : public ::testing::Test {
protected:
    // A failed assertion here makes GoogleTest skip the test body, so no request goes to a backend
    // that never became ready.
    void SetUp() override {
        backend.start();
        ASSERT_TRUE(backend.wait_for_state("ready"));
    }
    // This is the store of the running application itself, so what is imported or saved through it
    // is what the routes answer from.
    qm::store::Store& store() { return backend.bootstrap->app()->store_of("user"); }
    // Takes the body as text, which lets a test prepare the exact bytes, such as an oversized
    // request, beforehand.
    HttpReply post(const std::string& path, const std::string& body) {
        return qm::testing::http_request(backend.port(), "POST", path, {{"Content-Type", "application/json"}}, body);
    }
    // The backend's maintenance may publish after an import, which moves the
    // source revision: each request is pinned to the current one.
    json current(json question) {
        std::lock_guard guard(store().lock);
        question["expected_source_revision"] = store().read_revision();
        return question;
    }
    qm::testing::RunningBackend backend;
};

// Sends one complete question that must be answered, then copies with a single defect each, then
// the same question narrowed to a saved group, and last a GET on the same path.
TEST_F(ResearchSampleRoutes, TheEarlierHoldingPreviewAnswersOnlyAFullyPinnedQuestion) {
    const std::string path = "/api/stat-research/prior-holdings";
    json question = pinned_question(store());
    // The question was built before this wait, so its source revision may be out of date by now;
    // current renews it at each send.
    ASSERT_TRUE(backend.wait_until_settled());
    // This pin belongs to the priced line, which is replaced here by a plain one.
    question.erase("expected_causal_wager_generation");
    // The plain line of the same step: the preview reads its holdings.
    question["prior_line"] = qm::testing::prior_line({qm::testing::betting_step("self", 0, {"call"})});
    // Steps are counted from zero, so this is the line's only step.
    question["preview_step"] = 0;
    // The classifier is chosen from the question's own family, variant and ruleset, so it fits the
    // game that was imported.
    question["preview_classifier"] = qm::holding_composition::pin_for(
        question["family"].get<std::string>(), question["variant"].get<std::string>(),
        question["ruleset_id"].get<std::string>());

    // Kept in a variable because the reply's revision is compared with the one actually sent, not
    // with whatever is current later.
    const json sent = current(question);
    const HttpReply answered = post(path, sent.dump());
    ASSERT_EQ(answered.status, 200) << answered.body;
    const json packet = json::parse(answered.body);
    EXPECT_EQ(packet["kind"], "prior_holding_choices");
    EXPECT_EQ(packet["database_epoch"], store().database_epoch);
    EXPECT_EQ(packet["source_revision"], sent["expected_source_revision"]);
    EXPECT_EQ(packet["definition_hash"], question["expected_definition_hash"]);
    // Cy's two earlier calls are two events, each counted once although his
    // later roots reach them repeatedly; his cards were unseen at either.
    EXPECT_EQ(packet["earlier_choices"], 2);
    EXPECT_EQ(packet["coverage"]["unknown"], 2);

    json unknown = question;
    // The request is closed, so one extra key is enough to refuse it, whatever its value.
    unknown["limit"] = 5;
    json stale = question;
    stale["expected_database_epoch"] = std::string(32, '0');
    json empty_generation = question;
    // The key is present but blank, which must be refused like an incomplete pin and not be read
    // as a wish for the latest generation.
    empty_generation["expected_generation"] = "";
    json no_line = question;
    no_line.erase("prior_line");
    json moved = question;
    moved["expected_definition_hash"] = std::string(64, 'e');
    json grouped = question;
    // The alias id is sent without its revision; the two are accepted only as a pair.
    grouped["alias_id"] = "regs";
    // A malformed request gets 400, while a well-formed one whose pin no longer matches the store
    // gets 409. That is why the stale epoch and the changed definition differ from the rest.
    const struct {
        const char* what;
        json sent;
        int status;
        std::string error;
    } cases[] = {
        {"an unknown key", unknown, 400, "Earlier choices require one closed historical root request"},
        {"a stale epoch", stale, 409, "The report belongs to a different database. Refresh before continuing."},
        {"an empty generation pin", empty_generation, 400,
         "Earlier choices require complete current source, definition and generation pins"},
        {"no line", no_line, 400, "Earlier choices require the admitted prior line"},
        {"a changed definition", moved, 409, "The pinned Research definition changed; reopen the matrix"},
        {"half a saved group", grouped, 400, "Group Research requires both alias_id and alias_revision"},
    };
    // The revision is renewed for each case, so an old source revision cannot be the cause of a
    // refusal.
    for (const auto& c : cases) {
        const HttpReply reply = post(path, current(c.sent).dump());
        EXPECT_EQ(reply.status, c.status) << c.what << " " << reply.body;
        // The error text is read only when the status is right, so a wrong status is reported
        // once, with its body, and not followed by a second failure.
        if (reply.status == c.status) {
            EXPECT_EQ(reply.error(), c.error) << c.what;
        }
    }
    // A saved group is the route's: the preview reads only its members' roots.
    for (const auto& [player, choices] : {std::pair<const char*, int>{"Cy", 2}, {"Ann", 0}}) {
        // The player's name is part of the alias id, so the two rounds save two separate groups,
        // only_Cy and only_Ann.
        const json saved = store().save_alias({{"id", std::string("only_") + player},
                                               {"name", player},
                                               {"kind", "group"},
                                               {"members", json::array({{{"room", "PokerStars"}, {"player", player}}})}});
        json members = question;
        members["alias_id"] = std::string("only_") + player;
        members["alias_revision"] = saved["revision"];
        // Renewed after the save, which moved the source revision.
        const HttpReply reply = post(path, current(members).dump());
        ASSERT_EQ(reply.status, 200) << player << " " << reply.body;
        // Cy's group gives the same 2 as the ungrouped question. Ann's gives 0 with status 200, as
        // a group without matching roots is still a valid question.
        EXPECT_EQ(json::parse(reply.body)["earlier_choices"], choices) << player;
    }

    // The path exists but takes no GET, hence 405; the recorded contexts path answers a GET with
    // 404 instead.
    const HttpReply get = qm::testing::http_request(backend.port(), "GET", path);
    EXPECT_EQ(get.status, 405);
}

// Imports one hand, lists its context once, then sends three spoiled copies of the same body.
TEST_F(ResearchSampleRoutes, RecordedContextsAnswerOnTheSnapshot) {
    const std::string path = "/api/stat-research/recorded-contexts";
    ASSERT_EQ(store().import_text(json::array({qm::testing::four_player_hand()}).dump(), "hands.json")
                  .to_json()["imported"],
              1);
    // The dataset and epoch are pinned but the revision is left null, which this route accepts. A
    // publish after the import therefore cannot make the request stale, and no wait is needed.
    const json body = {{"schema_version", 1},
                       {"filters", {{"family", "draw"}}},
                       {"limit", 10},
                       {"offset", 0},
                       {"expected_dataset", "user"},
                       {"expected_database_epoch", store().database_epoch},
                       {"expected_source_revision", nullptr}};
    const HttpReply answered = post(path, body.dump());
    ASSERT_EQ(answered.status, 200) << answered.body;
    const json packet = json::parse(answered.body);
    // One imported hand makes one context, and that context counts one history.
    EXPECT_EQ(packet["total"], 1);
    EXPECT_EQ(packet["options"][0]["histories"], 1);
    EXPECT_EQ(packet["options"][0]["usable"], true);
    EXPECT_EQ(packet["database_epoch"], store().database_epoch);
    // Although no revision was sent, the reply names the one it was read at.
    EXPECT_TRUE(packet["source_revision"].is_string());

    json unknown = body;
    // A player is not among this inventory's keys, so even a name that is in the hand is refused.
    unknown["player"] = "Ann";
    json stale = body;
    stale["expected_database_epoch"] = std::string(32, '0');
    json padded = body;
    // The padding makes the body at least 300000 characters long. Its revision is wrong as well,
    // yet the refusal must be about the size.
    padded["expected_source_revision"] = std::string(300000, 'x');
    const struct {
        const char* what;
        std::string sent;
        int status;
        std::string error;
    } cases[] = {
        {"an unknown key", unknown.dump(), 400, "Recorded contexts require one closed historical inventory request"},
        {"a stale epoch", stale.dump(), 409, "The report belongs to a different database. Refresh before continuing."},
        {"an oversized body", padded.dump(), 400, "Recorded context inventory exceeds its request budget"},
    };
    // The bodies were already turned into text and are sent as they are, with no pin renewed on
    // the way.
    for (const auto& c : cases) {
        const HttpReply reply = post(path, c.sent);
        EXPECT_EQ(reply.status, c.status) << c.what << " " << reply.body.substr(0, 200);
        if (reply.status == c.status) {
            EXPECT_EQ(reply.error(), c.error) << c.what;
        }
    }
    EXPECT_EQ(qm::testing::http_request(backend.port(), "GET", path).status, 404);
}

}  // namespace
