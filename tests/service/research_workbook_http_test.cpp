// Saved Research through a running backend: a save, the library page, the
// detail, the preflight and a pinned run on the snapshot road, the source
// pin, exact profile, response-branch and bookmarked line-tendency studies
// saved and run, and the legacy byte budget.

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "quill_mark/lines/line_tendencies_v2.hpp"
#include "quill_mark/lines/line_tendency_focus.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "quill_mark/store/store.hpp"
#include "quill_mark/service/server_snapshot.hpp"
#include "service/bootstrap_fixture.hpp"
#include "service/route_application.hpp"
#include "support/error_text.hpp"
#include "spots/response_hands.hpp"
#include "support/workbook_question.hpp"

using nlohmann::json;
using qm::testing::HttpReply;

namespace {

// Each test starts its own backend or RouteApp and expects its first save to answer version 1, so
// one id can serve them all without a clash between tests.
constexpr const char* ID = "workbook_00000000000000000000000000000001";

// GoogleTest builds a new fixture for each test, so the backend member, and the workbook a test
// saves through it, is not carried into the next one.
class ResearchWorkbookHttp : public ::testing::Test {
protected:
    // The routes are called only once the backend reports "ready". The ASSERT is fatal inside
    // SetUp, so GoogleTest skips the test body when that state is not reached, instead of
    // reporting a row of failed requests.
    void SetUp() override {
        backend.start();
        ASSERT_TRUE(backend.wait_for_state("ready"));
    }

    // Gives the test the Store of the running backend itself, which lets it compare replies with
    // live values such as the database epoch. It takes no lock: a caller that reads the analytics
    // through it holds store().lock.
    qm::store::Store& store() { return backend.bootstrap->app()->store_of("user"); }

    // Builds an account card under key "a". The definition hash is computed from the live "vpip"
    // definition instead of being written out, so the pin stays "current" when that definition is
    // edited.
    json card() {
        std::string hash;
        {
            // The backend is running, so the definition is read under the store's lock. The inner
            // block releases it before the rest of the card is assembled.
            std::lock_guard guard(store().lock);
            hash = qm::hud_manifest::canonical_hash(store().analytics->definition("vpip", 1));
        }
        // update replaces whole top-level members: a population or presentation already in the
        // shared question is dropped, not merged with the one given here.
        json out = qm::testing::workbook_question();
        out.update({{"key", "a"},
                    {"label", "Opening"},
                    {"definition",
                     {{"id", "vpip"},
                      {"version", 1},
                      {"definition_hash", hash}}},
                    {"population", {{"kind", "account"}, {"room", "Club"}, {"player", "Ann"}}},
                    {"presentation",
                     {{"metric", "observations"}, {"dimension", "holding"}, {"group_limit", 10}, {"samples_mode", "hits"}}}});
        return out;
    }
    // A first save expects version 0 and a null record hash, and is answered with version 1. The
    // name is a json value, so a test can pass another one; the byte budget test starts from an
    // empty name and fills it later.
    json save_body(const json& name = "Opening study") {
        return {{"id", ID},       {"schema_version", 1}, {"expected_version", 0}, {"expected_record_hash", nullptr},
                {"name", name},   {"cards", json::array({card()})}};
    }

    qm::testing::RunningBackend backend;
};

// Follows one workbook from save to archive. Each step uses what the previous one returned: the
// save gives the record hash, the preflight gives the question hash and the source revision, and
// the run has to send all three.
TEST_F(ResearchWorkbookHttp, ASavedWorkbookIsListedOpenedCheckedAndRun) {
    const HttpReply saved = backend.post_in_context("/api/research-workbooks/save", save_body());
    // The status is asserted before the body is parsed, and the first 400 characters of the reply
    // go into the message, so a refusal shows its reason. The other requests here follow the same
    // pattern.
    ASSERT_EQ(saved.status, 200) << saved.body.substr(0, 400);
    const json envelope = saved.json();
    EXPECT_EQ(envelope["workbook"]["version"], 1);
    EXPECT_EQ(envelope["pins"]["a"]["state"], "current");
    EXPECT_EQ(envelope["database_epoch"], store().database_epoch);
    // This copy is the reference for the rest of the test: the list must show its record hash and
    // the detail must equal it member for member.
    const json workbook = envelope["workbook"];

    const HttpReply listed = backend.get_in_context("/api/research-workbooks?limit=20");
    ASSERT_EQ(listed.status, 200) << listed.body.substr(0, 400);
    EXPECT_EQ(listed.json()["total"], 1);
    EXPECT_EQ(listed.json()["entries"][0]["record_hash"], workbook["record_hash"]);

    const HttpReply detail = backend.get_in_context(std::string("/api/research-workbooks/detail?id=") + ID);
    ASSERT_EQ(detail.status, 200) << detail.body.substr(0, 400);
    EXPECT_EQ(detail.json()["workbook"], workbook);

    // The pin names one exact revision: the version the save answered with and its record hash.
    // The preflight, the run and the archive are all built from it.
    const json pin = {{"id", ID},
                      {"schema_version", 1},
                      {"expected_version", 1},
                      {"expected_record_hash", workbook["record_hash"]}};
    // The preflight returns a question hash for each card key and one source revision. A run sends
    // them back, which ties it to the question and the data that were checked.
    const HttpReply preflight = backend.post_in_context("/api/research-workbooks/preflight", pin);
    ASSERT_EQ(preflight.status, 200) << preflight.body.substr(0, 400);
    const json checked = preflight.json();
    EXPECT_EQ(checked["kind"], "research_workbook_preflight");
    // The run copies this value and the report is compared with it, so a missing or null revision
    // must stop the test here; two nulls would otherwise compare as equal.
    ASSERT_TRUE(checked["source_revision"].is_string());

    json run = pin;
    // Both generations are null because no earlier report exists to pin them to. The view repeats
    // the card's own dimension and group limit.
    run.update({{"card", "a"},
                {"view", {{"dimension", "holding"}, {"group_limit", 10}, {"group_offset", 0}, {"group_search", ""}}},
                {"refinements", json::array()},
                {"expected_generation", nullptr},
                {"expected_retrospective_generation", nullptr},
                {"expected_question_hash", checked["question_hashes"]["a"]},
                {"expected_source_revision", checked["source_revision"]}});
    const HttpReply ran = backend.post_in_context("/api/research-workbooks/research", run);
    ASSERT_EQ(ran.status, 200) << ran.body.substr(0, 400);
    const json report = ran.json();
    EXPECT_EQ(report["workbook_context"]["id"], ID);
    EXPECT_EQ(report["workbook_context"]["record_hash"], workbook["record_hash"]);
    EXPECT_EQ(report["workbook_context"]["source_revision"], checked["source_revision"]);
    EXPECT_EQ(report["database_epoch"], store().database_epoch);
    // Members that start with an underscore, such as _workbook_publication_revision, serve the
    // publication step and must not reach the client.
    for (const auto& [key, value] : report.items()) EXPECT_FALSE(key.starts_with("_")) << key;

    // Only the source revision differs from the request that has just succeeded, so the 409 can be
    // put down to that field alone.
    run["expected_source_revision"] = "another revision";
    const HttpReply stale = backend.post_in_context("/api/research-workbooks/research", run);
    EXPECT_EQ(stale.status, 409);
    EXPECT_EQ(stale.error(), "Source changed \u2014 Refresh both");

    // Writes are answered as published; the archive then stops the runs.
    json archive = pin;
    // The state route takes the same pin plus the wanted flag. The workbook in the reply carries
    // it as "deleted".
    archive["archived"] = true;
    const HttpReply archived = backend.post_in_context("/api/research-workbooks/state", archive);
    ASSERT_EQ(archived.status, 200) << archived.body.substr(0, 400);
    EXPECT_EQ(archived.json()["workbook"]["deleted"], true);
    // The same body is sent twice on purpose. The first call moved the record on, so the pin to
    // version 1 no longer matches: repeating an archive is a conflict, not a silent success.
    const HttpReply refused = backend.post_in_context("/api/research-workbooks/state", archive);
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.error(), "Saved Research changed; reopen this revision");
}

// The card here holds a study_recipe with a profile root in place of a definition and a
// presentation. It is saved under schema version 8 and run through the study routes, not through
// the plain research route.
TEST_F(ResearchWorkbookHttp, AProfileStudyIsSavedAndRunAsAnExactStudy) {
    // The statistic is taken from card(), so it carries the same live definition hash as an
    // ordinary card.
    const json selection = {{"schema_version", 1},
                            {"filters", qm::testing::workbook_filters("Ann")},
                            {"population", {{"kind", "account"}, {"room", "Club"}, {"player", "Ann"}}},
                            {"statistic", card()["definition"]},
                            {"dimension", "position_vs_opponent"},
                            {"bucket", nullptr}};
    const json study = {{"key", "a"},
                        {"label", "Ann by position"},
                        {"study_recipe",
                         {{"kind", "research"},
                          {"schema_version", 1},
                          {"panel", "actions"},
                          {"root", {{"kind", "profile"}, {"selection", selection}}},
                          {"controls", {{"dimension", "action"}}},
                          {"response_branch", nullptr}}}};
    // save_body supplies the id and the first-save fields; its schema version and its card are
    // then replaced for this transport.
    json body = save_body();
    body["schema_version"] = 8;
    body["cards"] = json::array({study});
    const HttpReply saved = backend.post_in_context("/api/research-workbooks/save", body);
    ASSERT_EQ(saved.status, 200) << saved.body.substr(0, 400);
    const json workbook = saved.json()["workbook"];
    EXPECT_EQ(workbook["schema_version"], 8);
    EXPECT_EQ(saved.json()["pins"]["a"]["state"], "current");

    // The pin has to repeat the schema version the workbook was saved with. The end of this test
    // shows what happens when it says 7 instead.
    json pin = {{"id", ID}, {"schema_version", 8}, {"expected_version", 1}, {"expected_record_hash", workbook["record_hash"]}};
    const HttpReply preflight = backend.post_in_context("/api/research-workbooks/preflight", pin);
    ASSERT_EQ(preflight.status, 200) << preflight.body.substr(0, 400);
    json run = pin;
    // A null selection asks for the report alone. The generation is null too, since it first
    // becomes known from the answer.
    run.update({{"card", "a"},
                {"selection", nullptr},
                {"expected_generation", nullptr},
                {"expected_question_hash", preflight.json()["question_hashes"]["a"]},
                {"expected_source_revision", preflight.json()["source_revision"]}});
    const HttpReply ran = backend.post_in_context("/api/research-workbooks/study-research", run);
    ASSERT_EQ(ran.status, 200) << ran.body.substr(0, 400);
    const json answer = ran.json();
    EXPECT_EQ(answer["kind"], "saved_exact_study");
    EXPECT_EQ(answer["workbook_context"]["id"], ID);
    // The run must report the hash stored with the card, which shows that the saved question was
    // executed and not a rebuilt variant of it.
    EXPECT_EQ(answer["workbook_context"]["question_hash"], workbook["cards"][0]["question_hash"]);
    // The recipe has to come back exactly as it was sent, with no members added or normalized.
    EXPECT_EQ(answer["study_recipe"], study["study_recipe"]);
    EXPECT_FALSE(answer.contains("_exact_study_publication"));
    EXPECT_EQ(answer["database_epoch"], store().database_epoch);

    // A sample page needs the generation the report answered with.
    run["selection"] = {{"mode", "opportunities"}, {"bucket", nullptr}, {"limit", 10}, {"offset", 0}};
    run["expected_generation"] = answer["generation"];
    const HttpReply page = backend.post_in_context("/api/research-workbooks/study-hands", run);
    ASSERT_EQ(page.status, 200) << page.body.substr(0, 400);
    EXPECT_TRUE(page.json()["study"].contains("hands"));

    // Everything but the schema version is still valid. The body also still carries the sample
    // selection from the hands request, so it is the error text, more than the bare 409, that
    // shows the transport check gave the answer.
    run["schema_version"] = 7;
    const HttpReply old = backend.post_in_context("/api/research-workbooks/study-research", run);
    EXPECT_EQ(old.status, 409);
    EXPECT_EQ(old.error(), "This recipe requires its explicit saved workbook transport");
}

// Covers three kinds of refusal: study requests without their fields, a save that names another
// database, and a save that is one byte over the legacy budget.
TEST_F(ResearchWorkbookHttp, UnbuiltStudiesContextAndBudgetsAreRefused) {
    const struct {
        const char* path;
        json body;
        int status;
        std::string error;
    } cases[] = {
        {"/api/research-workbooks/study-research", json::object(), 400,
         "Saved Research exact study request has unsupported or missing fields"},
        {"/api/research-workbooks/study-hands", json::object(), 400,
         "Saved Research exact study request has unsupported or missing fields"},
    };
    // The loop uses EXPECT, so a failure on one route does not hide the result of the other; the
    // path in the message tells them apart.
    for (const auto& c : cases) {
        const HttpReply reply = backend.post_in_context(c.path, c.body);
        EXPECT_EQ(reply.status, c.status) << c.path << " " << reply.body.substr(0, 300);
        EXPECT_EQ(reply.error(), c.error) << c.path;
    }
    json stale = save_body();
    // The body is the one the other tests save successfully, with an epoch that is not this
    // store's. It goes through post_json with the context written by hand, so that the wrong epoch
    // is what the route sees.
    stale.update({{"expected_dataset", "user"}, {"expected_database_epoch", std::string(32, '0')}});
    const HttpReply other = backend.post_json("/api/research-workbooks/save", stale);
    EXPECT_EQ(other.status, 409);
    EXPECT_EQ(other.error(), "The report belongs to a different database. Refresh before continuing.");

    // 1,048,577 bytes: the first transport keeps the 1 MiB budget, the fifth
    // reaches the service.
    json big = save_body("");
    big["expected_dataset"] = "user";
    big["expected_database_epoch"] = store().database_epoch;
    // Measured while the name is still empty, so base covers everything except the characters of
    // the name. Each plain 'n' then adds exactly one byte: a base of 900 would need 1,047,677 of
    // them to reach 1,048,577, which is 1024 * 1024 + 1.
    const std::size_t base = big.dump().size();
    big["name"] = std::string(1048577 - base, 'n');
    // The budget test is only meaningful at exactly one byte over, so the length is checked before
    // anything is sent.
    ASSERT_EQ(big.dump().size(), 1048577u);
    const HttpReply legacy = backend.post_json("/api/research-workbooks/save", big);
    EXPECT_EQ(legacy.status, 400);
    EXPECT_EQ(legacy.error(), "Legacy Saved Research requests retain their 1 MiB byte budget");
    // Changing 1 to 5 swaps one digit for another and leaves the size at 1,048,577 bytes. The same
    // body now gets past the byte budget and is refused for its long name, which shows that the
    // budget depends on the transport.
    big["schema_version"] = 5;
    const HttpReply wide = backend.post_json("/api/research-workbooks/save", big);
    EXPECT_EQ(wide.status, 400);
    EXPECT_EQ(wide.error(), "Workbook name must be bounded plain text");
}

// A write waits for no closing database or running restore: the recipes stay
// with the client and nothing is stored.
TEST(ResearchWorkbookWrites, AClosingOrRestoringDatabaseRefusesTheWrite) {
    // The route is called in process through RouteApp, because the test has to set the closing and
    // restoring flags directly.
    qm::testing::RouteApp app;
    qm::store::Store& store = app.store();
    json card = qm::testing::workbook_question();
    // This test does not use the fixture, so it repeats the card with a hash computed from its own
    // store.
    card.update({{"key", "a"},
                 {"label", "Opening"},
                 {"definition",
                  {{"id", "vpip"},
                   {"version", 1},
                   {"definition_hash", qm::hud_manifest::canonical_hash(store.analytics->definition("vpip", 1))}}},
                 {"population", {{"kind", "account"}, {"room", "Club"}, {"player", "Ann"}}},
                 {"presentation",
                  {{"metric", "observations"}, {"dimension", "holding"}, {"group_limit", 10}, {"samples_mode", "hits"}}}});
    // No request helper is involved here, so the body itself names the dataset and the epoch.
    const json body = {{"id", ID},
                       {"schema_version", 1},
                       {"expected_version", 0},
                       {"expected_record_hash", nullptr},
                       {"name", "Opening study"},
                       {"cards", json::array({card})},
                       {"expected_dataset", "user"},
                       {"expected_database_epoch", store.database_epoch}};
    // Turns each result into a line of text so that one table can hold successes and refusals.
    // Handlers are tried in order, so the conflict must stay ahead of the general one to keep its
    // "409" prefix.
    const auto outcome = [&] {
        try {
            const auto reply = qm::server::post_api(app, "/api/research-workbooks/save", body);
            return "200 version " + reply.data["workbook"]["version"].dump();
        } catch (const qm::core::ConflictError& conflict) {
            return std::string("409 ") + conflict.what();
        } catch (const std::exception& error) {
            return std::string("other ") + error.what();
        }
    };
    // Counts the stored revisions in the database itself, so the claim that nothing was written
    // does not rest on the replies.
    const auto stored = [&] { return *store.db->query_int64("SELECT count(*) FROM research_workbook_revisions"); };
    const std::string refused = "409 The database is closing or restoring; retain the recipes";
    // The order matters: the accepted case comes last. It sends the same body with expected
    // version 0 and still gets version 1, which it could not if a refused attempt had left a
    // record.
    const struct {
        bool closing;
        bool restoring;
        std::string expected;
    } cases[] = {{true, false, refused}, {false, true, refused}, {true, true, refused}, {false, false, "200 version 1"}};
    for (const auto& c : cases) {
        // Both flags are set on every pass, so no case inherits a value from the one before it.
        app.closing_flag = c.closing;
        app.restoring_flag = c.restoring;
        EXPECT_EQ(outcome(), c.expected) << "closing " << c.closing << " restoring " << c.restoring;
    }
    // Four attempts, three of them refused, leave exactly one revision.
    EXPECT_EQ(stored(), 1);
}

// A pinned run is published only at the read revision it ran at.
TEST_F(ResearchWorkbookHttp, ARunFromAnotherRevisionIsNotPublished) {
    // Read once, before the table is built. The test imports nothing and saves nothing, so the
    // store should still be at this revision when the cases are checked.
    const std::string current = store().read_revision();
    // Two values are compared with the store: the publication revision in the second case and the
    // answer's own source_revision in the third, where the publication revision still matches. The
    // first case has both right and passes.
    const struct {
        const char* name;
        nlohmann::ordered_json data;
        bool refused;
    } cases[] = {
        {"the current revision", {{"_workbook_publication_revision", current}, {"source_revision", current}}, false},
        {"a moved store", {{"_workbook_publication_revision", current + "-old"}}, true},
        {"an answer of another revision", {{"_workbook_publication_revision", current}, {"source_revision", "older"}},
         true},
    };
    for (const auto& c : cases) {
        // error_text gives the message of the exception, or "(no error)" when nothing is thrown,
        // so accepted and refused cases share one comparison.
        EXPECT_EQ(qm::testing::error_text([&] { qm::server::check_workbook_revision(store(), c.data); }),
                  c.refused ? "Source changed \u2014 Refresh both" : "(no error)")
            << c.name;
    }
}

// Over the response hands: Bob's bets continued through their certified
// raise (card a), and Cy's folds after the draw with one bookmarked line
// (card b), in one workbook of the bookmark's transport.
TEST_F(ResearchWorkbookHttp, BranchAndBookmarkedLineStudiesRunThroughTheRoutes) {
    ASSERT_EQ(store().import_text(qm::testing::response_hands().dump(), "hands.json").to_json()["imported"], 7);
    // The preflight pins a source revision that the runs must still find. Background work set off
    // by the import has to finish first, or it could move the revision between the two.
    ASSERT_TRUE(backend.wait_until_settled(std::chrono::seconds(3)));
    json bettor;
    {
        std::lock_guard guard(store().lock);
        bettor = qm::testing::response_card("Bob", store().analytics->definition("bet_no_bet_draw_1"));
    }
    // The root is an ordinary card embedded whole. The response_branch then narrows it to wagers
    // that faced a raise, and its analysis starts from a single stage with an empty path.
    const json branch = {
        {"key", "a"},
        {"label", "Bob's raised bets"},
        {"study_recipe",
         {{"kind", "research"},
          {"schema_version", 1},
          {"panel", "actions"},
          {"root", {{"kind", "ordinary"}, {"card", bettor}}},
          {"controls", {{"dimension", "action"}}},
          {"response_branch",
           {{"family", "wager"},
            {"outcome", "faced_raise"},
            {"analysis_recipe",
             {{"schema_version", 1},
              {"panel", "actions"},
              {"selection",
               {{"schema_version", 2},
                {"population", "opportunities"},
                {"stages", json::array({{{"path", json::array()}}})}}},
              {"sizing_dimension", nullptr}}}}}}}};

    const json question = {{"mode", "folds"},
                           {"sort", "frequency_desc"},
                           {"round", 1},
                           {"cutoff", nullptr},
                           {"filters", qm::testing::response_filters("Cy")},
                           {"grouping", "full_line"},
                           {"population", {{"kind", "account"}, {"room", "PokerStars"}, {"player", "Cy"}}},
                           {"min_samples", 1},
                           {"schema_version", 2},
                           {"opponent_position", nullptr}};
    // Paging and pin fields go into a copy. The plain question is what the recipe stores and what
    // line_key receives, so it must stay free of them.
    json asked = question;
    asked.update({{"limit", 25}, {"offset", 0}, {"selection", nullptr}, {"expected_summary_hash", nullptr},
                  {"expected_source_revision", nullptr}});
    const HttpReply tendencies = backend.post_in_context("/api/players/line-tendencies", asked);
    ASSERT_EQ(tendencies.status, 200) << tendencies.body.substr(0, 400);
    // back() on an empty array is undefined behaviour, so an empty answer has to end the test
    // here.
    ASSERT_FALSE(tendencies.json()["lines"].empty());
    // The bookmark is derived from a row the service returned, so no line id is fixed in the test.
    const json row = tendencies.json()["lines"].back();
    const json focus = {{"key", qm::line_tendency_focus::line_key(question, row)},
                        {"line_id", row["line_id"]},
                        {"classification", "all"}};
    // The version and hash of the line definition come from the library, which keeps the recipe
    // current when that definition changes.
    const json bookmarked = {{"key", "b"},
                             {"label", "Cy's folds"},
                             {"study_recipe",
                              {{"kind", "line_tendencies"},
                               {"schema_version", 2},
                               {"panel", "lines"},
                               {"question", question},
                               {"definition", {{"version", 2}, {"hash", qm::line_tendencies_v2::definition_hash()}}},
                               {"focus", focus}}}};

    json body = save_body();
    body["schema_version"] = 12;
    body["cards"] = json::array({branch, bookmarked});
    const HttpReply saved = backend.post_in_context("/api/research-workbooks/save", body);
    ASSERT_EQ(saved.status, 200) << saved.body.substr(0, 400);
    const json workbook = saved.json()["workbook"];
    EXPECT_EQ(saved.json()["pins"]["a"]["state"], "current");
    EXPECT_EQ(saved.json()["pins"]["b"]["state"], "current");

    const json pin = {{"id", ID}, {"schema_version", 12}, {"expected_version", 1},
                      {"expected_record_hash", workbook["record_hash"]}};
    const HttpReply preflight = backend.post_in_context("/api/research-workbooks/preflight", pin);
    ASSERT_EQ(preflight.status, 200) << preflight.body.substr(0, 400);
    // The key selects the card and its question hash together, so a request cannot pair one card
    // with the other's hash. Both runs share one preflight and therefore one source revision.
    const auto run = [&](const char* key) {
        json request = pin;
        request.update({{"card", key},
                        {"selection", nullptr},
                        {"expected_generation", nullptr},
                        {"expected_question_hash", preflight.json()["question_hashes"][key]},
                        {"expected_source_revision", preflight.json()["source_revision"]}});
        return backend.post_in_context("/api/research-workbooks/study-research", request);
    };
    const HttpReply ran_branch = run("a");
    ASSERT_EQ(ran_branch.status, 200) << ran_branch.body.substr(0, 400);
    const json continued = ran_branch.json();
    EXPECT_EQ(continued["study"]["kind"], "research_response_branch");
    // The count rests on the imported hands: they hold one decision of Bob's that belongs to this
    // branch. A change to those hands can change it.
    EXPECT_EQ(continued["study"]["branch_receipt"]["selected_subject_decisions"], 1);
    EXPECT_EQ(continued["execution"]["response_summary"]["kind"], "research_response_episodes");
    EXPECT_FALSE(continued.contains("_exact_study_publication"));

    const HttpReply ran_line = run("b");
    ASSERT_EQ(ran_line.status, 200) << ran_line.body.substr(0, 400);
    const json line = ran_line.json();
    EXPECT_EQ(line["study"]["kind"], "line_tendencies");
    // "matched" together with the same line id shows that the saved bookmark found its own line
    // again, not merely some line.
    EXPECT_EQ(line["focus_resolution"]["state"], "matched");
    EXPECT_EQ(line["focus_resolution"]["line_id"], row["line_id"]);
    EXPECT_EQ(line["database_epoch"], store().database_epoch);
    EXPECT_FALSE(line.contains("_exact_study_publication"));
}

}  // namespace
