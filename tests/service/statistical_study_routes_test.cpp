// The study reads on the snapshot road over the real backend: the preview
// carries the revision a capture must pin, the library and detail answer
// verified records, every control occurs once, and a result is published
// only at the revision it was admitted at.

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "notes/study_fixture.hpp"
#include "projections/line_explorer_fixture.hpp"
#include "quill_mark/notes/statistical_studies.hpp"
#include "quill_mark/service/server_snapshot.hpp"
#include "quill_mark/service/statistical_study_routes.hpp"
#include "quill_mark/statistics/analytics.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "service/bootstrap_fixture.hpp"
#include "service/route_application.hpp"

namespace statistical_study_routes_test {

using nlohmann::json;
using nlohmann::ordered_json;
using qm::testing::HttpReply;
namespace lines = qm::testing::lines;

constexpr const char* LIBRARY = "/api/statistical-studies";
constexpr const char* DETAIL = "/api/statistical-studies/detail";
constexpr const char* PREVIEW = "/api/statistical-studies/preview";
constexpr const char* CAPTURE = "/api/statistical-studies/capture";
constexpr const char* ARCHIVE = "/api/statistical-studies/archive";
// The prefix is followed by 32 characters, 31 zeros and a final 1. The id is fixed so that a study
// can be stored, opened, archived and compared by the same name throughout.
const std::string STUDY = "study_" + std::string(31, '0') + "1";

// The result is appended directly to a path, and the tests then add further controls to it with an
// ampersand.
std::string query(const json& params) { return qm::testing::query_of(params); }

class StatisticalStudyRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        backend.start();
        ASSERT_TRUE(backend.wait_for_state("ready"));
        // The import takes its hands as text, so the hands document is dumped to a string and
        // placed inside the outer JSON body.
        const json hands = json::array({lines::limped("9201"), lines::raised("9202")});
        const HttpReply imported = backend.post_in_context("/api/import", {{"text", json{{"hands", hands}}.dump()}});
        ASSERT_EQ(imported.status, 200) << imported.body;
        // Background work after an import can still move the read revision. Without this wait, a
        // preview taken by a test could be outdated before its revision is compared or used.
        ASSERT_TRUE(backend.wait_until_settled());
    }

    qm::store::Store& store() { return backend.bootstrap->app()->store_of("user"); }

    json context() { return {{"expected_dataset", "user"}, {"expected_database_epoch", store().database_epoch}}; }

    // The definition hash is computed from the live definition, so it stays right when the
    // definition of vpip changes. It is read through the store's own connection, which the
    // backend's threads share, hence the lock; the tests call this before they take the lock
    // themselves. Numbers are given as text because the values go into a query string.
    json cohort() {
        std::lock_guard guard(store().lock);
        json out = {{"room", "PokerStars"},   {"family", "draw"},    {"variant", "deuce_triple"},
                    {"ruleset_id", "legacy.deuce_triple.v1"},        {"currency", "USD"},
                    {"unit_scale", "100"},    {"betting", "limit"},  {"game_kind", "unknown"},
                    {"statistic_id", "vpip"}, {"version", "1"},      {"min_opportunities", "1"},
                    {"expected_definition_hash",
                     qm::hud_manifest::canonical_hash(qm::analytics::Analytics(*store().db).definition("vpip"))}};
        out.update(context());
        return out;
    }

    HttpReply get(const std::string& path, const json& params) {
        return qm::testing::http_request(backend.port(), "GET", path + query(params));
    }

    qm::testing::RunningBackend backend;
};

TEST_F(StatisticalStudyRoutes, PreviewLibraryAndDetailAnswerOverHttp) {
    const HttpReply previewed = get(PREVIEW, cohort());
    ASSERT_EQ(previewed.status, 200) << previewed.body;
    const json answer = json::parse(previewed.body);
    const json preview = answer["preview"];
    EXPECT_EQ(answer["schema_version"], 1);
    EXPECT_EQ(preview["state"], "ready");
    EXPECT_EQ(answer["database_epoch"], store().database_epoch);
    {
        std::lock_guard guard(store().lock);
        // This revision is the pin a later capture must send back, so it has to equal what the
        // store reports now; the settled import in SetUp keeps it from moving in between.
        EXPECT_EQ(answer["capture_revision"], store().read_revision());
    }
    // The revision travels inside the server under an underscore name and is published as
    // capture_revision, so no underscore name may remain in the answer.
    for (const auto& [name, value] : answer.items()) EXPECT_NE(name[0], '_') << name;

    // An empty library is an ordinary answer with a total of 0, not a missing resource.
    const HttpReply empty = get(LIBRARY, context());
    ASSERT_EQ(empty.status, 200) << empty.body;
    EXPECT_EQ(json::parse(empty.body)["total"], 0);

    {
        // The group and the study revision are written straight to the store, so this test does
        // not depend on the capture route. The group takes its members from the preview, which
        // lets the library report the binding between study and group as current further down.
        std::lock_guard guard(store().lock);
        const json alias = store().save_alias(
            {{"id", "loose"}, {"name", "Loose"}, {"kind", "group"}, {"members", preview["members"]}});
        qm::testing::studies::store_revision(
            *store().db, qm::testing::studies::first_capture(preview, alias, STUDY, answer["capture_revision"]));
    }
    json paged = context();
    paged.update({{"limit", "5"}, {"include_archived", "0"}});
    const HttpReply listed = get(LIBRARY, paged);
    ASSERT_EQ(listed.status, 200) << listed.body;
    const json page = json::parse(listed.body);
    EXPECT_EQ(page["total"], 1);
    EXPECT_EQ(page["entries"][0]["study"]["id"], STUDY);
    EXPECT_EQ(page["entries"][0]["binding"]["state"], "current");
    EXPECT_EQ(page["database_epoch"], store().database_epoch);

    json asked = context();
    asked["id"] = STUDY;
    const HttpReply opened = get(DETAIL, asked);
    ASSERT_EQ(opened.status, 200) << opened.body;
    // The library entry and the detail must carry the same study record, so a client can open a
    // listed study without seeing it change.
    EXPECT_EQ(json::parse(opened.body)["study"], page["entries"][0]["study"]);

    // Every control once; the context is required before admission.
    for (const std::string& target : {std::string(LIBRARY) + query(paged) + "&limit=6",
                                      std::string(DETAIL) + query(asked) + "&id=" + STUDY,
                                      std::string(PREVIEW) + query(cohort()) + "&min_opportunities=2"}) {
        const HttpReply repeated = qm::testing::http_request(backend.port(), "GET", target);
        EXPECT_EQ(repeated.status, 400) << target;
        // Cuts the name out of the last control: it starts after the last ampersand and runs up to
        // the last equals sign. For a target ending in "&limit=6" the two signs are 6 apart, so 5
        // characters are taken, giving "limit".
        const std::string key = target.substr(target.rfind('&') + 1, target.rfind('=') - target.rfind('&') - 1);
        EXPECT_EQ(repeated.error(), "Report controls must occur exactly once: " + key) << target;
    }
    // Naming the dataset alone is not enough; without the epoch the read is refused as incomplete,
    // with a 400 and not a 409.
    const HttpReply bare = get(LIBRARY, {{"expected_dataset", "user"}});
    EXPECT_EQ(bare.status, 400);
    EXPECT_EQ(bare.error(), "This report requires the selected database and current database epoch");
    // The database context here is current. Only the library revision is wrong, so the 409 has to
    // come from comparing that pin and not from the epoch.
    json stale = context();
    stale["expected_library_revision"] = std::string(64, 'a');
    const HttpReply moved = get(LIBRARY, stale);
    EXPECT_EQ(moved.status, 409);
    EXPECT_EQ(moved.error(), "Study library changed; reload its pages");
}

// The writes re-run the reviewed preview and publish only at its revision:
// an import in between is refused with nothing written.
TEST_F(StatisticalStudyRoutes, CaptureAndArchiveOverHttp) {
    const json reviewed = json::parse(get(PREVIEW, cohort()).body);
    // The captures below are built from a preview that found players; without members the later
    // comparison of group members would prove nothing.
    ASSERT_FALSE(reviewed["preview"]["members"].empty()) << reviewed.dump();
    json question = cohort();
    // The database pins are taken out of the question because a write carries them at the top
    // level of its body, as the archive body in the last test of this namespace shows.
    question.erase("expected_dataset");
    question.erase("expected_database_epoch");
    // Takes its two preview pins from the given answer, so the same lambda builds both an outdated
    // and a current request. Expected version 0 says that no revision of this study exists yet,
    // and the alias is expected to be missing, with a null revision, because no group "loose" has
    // been saved.
    const auto capture_body = [&](const json& answer) {
        return json{{"schema_version", 1},
                    {"id", STUDY},
                    {"name", "Loose"},
                    {"alias_id", "loose"},
                    {"question", question},
                    {"expected_version", 0},
                    {"expected_preview_hash", answer["preview"]["preview_hash"]},
                    {"expected_capture_revision", answer["capture_revision"]},
                    {"expected_alias_state", "missing"},
                    {"expected_alias_revision", nullptr}};
    };
    // Built before the next import, so it keeps the preview hash and revision of a source with two
    // hands while the store goes on to hold three.
    const json stale = capture_body(reviewed);

    const HttpReply imported = backend.post_in_context(
        "/api/import", {{"text", json{{"hands", json::array({lines::limped("9203")})}}.dump()}});
    ASSERT_EQ(imported.status, 200) << imported.body;
    // The worker's late publication would move the revision between the
    // next preview and its capture.
    ASSERT_TRUE(backend.wait_until_settled());
    const HttpReply moved = backend.post_in_context(CAPTURE, stale);
    EXPECT_EQ(moved.status, 409) << moved.body;
    EXPECT_EQ(moved.error(), "The source changed since preview; evaluate the study again");
    // A library whose revision is the hash of an empty array holds no studies. Together with the
    // empty alias list below, this shows that the refused capture left neither a study nor its
    // group behind.
    EXPECT_EQ(json::parse(get(LIBRARY, context()).body)["library_revision"],
              qm::hud_manifest::canonical_hash(json::array()));
    {
        std::lock_guard guard(store().lock);
        EXPECT_TRUE(store().aliases().empty());
    }

    // A fresh preview after the import has settled gives pins that match the store, so the
    // otherwise identical request is now accepted.
    const json answer = json::parse(get(PREVIEW, cohort()).body);
    const HttpReply captured = backend.post_in_context(CAPTURE, capture_body(answer));
    ASSERT_EQ(captured.status, 200) << captured.body;
    const json written = json::parse(captured.body);
    // The version goes from the expected 0 to 1 with the capture and to 2 with the archive below;
    // each write must name the version it replaces.
    EXPECT_EQ(written["study"]["version"], 1);
    EXPECT_EQ(written["study"]["group"]["members"], answer["preview"]["members"]);
    EXPECT_EQ(written["binding"]["state"], "current");
    EXPECT_EQ(written["database_epoch"], store().database_epoch);

    json asked = context();
    asked["id"] = STUDY;
    EXPECT_EQ(json::parse(get(DETAIL, asked).body)["study"], written["study"]);
    const HttpReply listed = get(LIBRARY, context());
    EXPECT_EQ(json::parse(listed.body)["entries"][0]["study"], written["study"]);

    // Archiving adds a further version marked as deleted instead of removing the study. The
    // default listing leaves archived studies out, so its total falls back to 0.
    const json archive = {{"schema_version", 1}, {"id", STUDY}, {"archived", true}, {"expected_version", 1}};
    const HttpReply archived = backend.post_in_context(ARCHIVE, archive);
    ASSERT_EQ(archived.status, 200) << archived.body;
    EXPECT_EQ(json::parse(archived.body)["study"]["version"], 2);
    EXPECT_EQ(json::parse(archived.body)["study"]["deleted"], true);
    EXPECT_EQ(json::parse(get(LIBRARY, context()).body)["total"], 0);
    // The body still expects version 1 while the archive has already made version 2, so sending
    // the same request twice conflicts instead of writing again.
    const HttpReply twice = backend.post_in_context(ARCHIVE, archive);
    EXPECT_EQ(twice.status, 409);
    EXPECT_EQ(twice.error(), "The study changed; reopen its current revision");

    json huge = capture_body(answer);
    // The name alone is 256 * 1024 bytes, so the body with its other fields is over the budget.
    // The request is outdated too, since the study is at version 2 by now; the 413 shows that size
    // is judged before any such conflict.
    huge["name"] = std::string(262144, 'x');
    const HttpReply oversized = backend.post_in_context(CAPTURE, huge);
    EXPECT_EQ(oversized.status, 413);
    EXPECT_EQ(oversized.error(), "Study request exceeds 256 KiB");
}

// A study read whose admitted revision moved is not published; a preview
// is published with its revision as the capture pin.
TEST(StatisticalStudyPublication, PublishesOnlyAtTheAdmittedRevision) {
    // Works on the application object directly, without HTTP, so that a chosen revision can be
    // handed to the publication step.
    qm::testing::RouteApp app;
    qm::store::Store& store = app.store();
    // Runs an ordinary report only to obtain a genuine reader lease, ignores that report's reply
    // and publishes the given data in its place. The execution object owns the lease, so it has to
    // outlive the publish call.
    const auto publish = [&](const ordered_json& data) -> ordered_json {
        const qm::server::SnapshotAdmission admission{&store, app.dataset(), app.dataset_generation()};
        auto execution = qm::server::execute_snapshot_report(app, "/api/hands/1", json::object(), admission,
                                                             store.report_reader_request());
        return qm::server::publish_snapshot_report(app, qm::server::ApiReply{data}, *execution.lease, admission).data;
    };
    // The pin matches the store, so the preview goes out with the revision renamed to
    // capture_revision and the internal key removed.
    const ordered_json published =
        publish({{"preview", json::object()}, {"_study_publication_revision", store.read_revision()}});
    EXPECT_EQ(published["capture_revision"], store.read_revision());
    EXPECT_FALSE(published.contains("_study_publication_revision"));
    try {
        // The throw must come from inside this call. If it returns, the next line records the
        // failure; an exception of another type is not caught here and fails the test as well.
        publish({{"study", json::object()}, {"_study_publication_revision", "older"}});
        ADD_FAILURE() << "published at a moved revision";
    } catch (const qm::statistical_studies::StatisticalStudyConflict& error) {
        EXPECT_STREQ(error.what(), "The study source changed while it was read; retry");
    }
}

// A selection that moves once admission has read it.
class MovingSelection : public qm::testing::RouteApp {
public:
    // The first read gives the base generation and later reads give one more. With a base of 5,
    // admission would see 5 and the check after it 6, as if the user had switched databases in
    // between.
    int64_t dataset_generation() override { return RouteApp::dataset_generation() + (++reads > 1 ? 1 : 0); }
    int reads = 0;
};

TEST(StatisticalStudyWrites, AreRefusedWhileRestoringAndWhenTheSelectionMoves) {
    MovingSelection app;
    const json body = {{"schema_version", 1},           {"id", STUDY},
                       {"archived", true},              {"expected_version", 1},
                       {"expected_dataset", "user"},    {"expected_database_epoch", app.store().database_epoch}};
    // Turns the outcome into text: the message of the conflict, or "(written)" if the write went
    // through, so that an accepted write shows up as a plain mismatch.
    const auto refusal = [&] {
        try {
            qm::statistical_study_routes::write(app, ARCHIVE, body);
        } catch (const qm::statistical_studies::StatisticalStudyConflict& error) {
            return std::string(error.what());
        }
        return std::string("(written)");
    };
    // The restoring refusal has to come before the generation is read. Had this attempt used up
    // the first read, later reads would agree with each other and the second attempt would see no
    // move.
    app.restoring_flag = true;
    EXPECT_EQ(refusal(), "The database is closing or restoring; retain the study draft");
    app.restoring_flag = false;
    EXPECT_EQ(refusal(), "The selected database changed; retain the study draft");
    // Neither refused attempt may leave a row behind, so the table is counted directly and not
    // read through the library.
    EXPECT_EQ(app.store().db->query_int64("SELECT COUNT(*) FROM statistical_study_revisions"), 0);
}

}  // namespace statistical_study_routes_test
