// Study capture: the request refused field by field, the reviewed preview and
// revision held to what was captured, the group alias written with the study
// revision, and recaptures that follow the live group's binding.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "notes/cohort_fixture.hpp"
#include "notes/study_fixture.hpp"
#include "quill_mark/notes/player_cohorts.hpp"
#include "quill_mark/notes/statistical_studies.hpp"
#include "support/stars_hands.hpp"

namespace qm::testing::study_capture {
namespace {

using namespace cohorts;

namespace studies = statistical_studies;

// The comma expression turns a call into an initialiser, so the storage is registered while
// globals are set up, before a test body can open a store.
const bool registered = (studies::register_storage(), true);
// 31 zeros and a "1" make the 32 digits that an exact study id needs.
const std::string STUDY = "study_" + std::string(31, '0') + "1";
// Given both in the request body and as the argument to capture(). What counts is that the two
// agree, so the text itself is arbitrary.
const std::string REVISION = "revision-at-preview";

// Ann, Bob, Cy and Dee all enter voluntarily at least once: all four match.
struct Capture : Database {
    // The reviewed selection. body() reads its hash when called, so replacing the preview also
    // changes the requests built afterwards.
    json preview;

    Capture() {
        EXPECT_TRUE(registered);
        add(three_player_hand("c1"));
        add(folded("c2", "Ann", "Bob", "Dee"));
        preview = select(json::object());
    }

    // The bare question, without dataset or epoch, because a capture request refuses a question
    // that carries them. Changes are laid over it last.
    json question(const json& changes = json::object()) {
        json request = population();
        request.update({{"statistic_id", "vpip"},
                        {"version", "1"},
                        {"expected_definition_hash", definition_hash("vpip")},
                        {"min_opportunities", "1"}});
        request.update(changes);
        return request;
    }

    // Adds the database context that question() leaves out, since the selection itself does need
    // it.
    json select(const json& changes) {
        json request = question(changes);
        request.update({{"expected_dataset", "user"}, {"expected_database_epoch", store.database_epoch}});
        return player_cohorts::PlayerCohorts(db).select(request, "user");
    }

    // A valid request for a new study: version 0 and a linked group that does not exist yet, hence
    // "missing" with a null revision. The spaces around the name are there to be trimmed. Changes
    // replace whole top-level fields, so a new "question" is not merged with the default one.
    json body(const json& changes = json::object()) {
        json out = {{"schema_version", 1},
                    {"id", STUDY},
                    {"name", "  Loose callers "},
                    {"alias_id", "loose"},
                    {"question", question()},
                    {"expected_version", 0},
                    {"expected_preview_hash", preview["preview_hash"]},
                    {"expected_capture_revision", REVISION},
                    {"expected_alias_state", "missing"},
                    {"expected_alias_revision", nullptr},
                    {"expected_dataset", "user"},
                    {"expected_database_epoch", store.database_epoch}};
        out.update(changes);
        return out;
    }

    // One capture in its own transaction, rolled back when it fails.
    json capture(const json& data, const json& packet) {
        // capture() refuses to run without a transaction owned by its caller. The release comes
        // after the answer, so an error leaves it unreached and both the group and the revision
        // are undone.
        core::Savepoint guard(db, "study_capture");
        json answer = studies::StatisticalStudies(db).capture(data, packet, "user", REVISION);
        guard.release();
        return answer;
    }
    json capture(const json& changes = json::object()) { return capture(body(changes), preview); }

    // Returns JSON null when the id is not listed, which lets tests compare the result with
    // nullptr.
    json alias(const std::string& id) {
        for (const json& entry : store.aliases())
            if (entry["id"] == id) return entry;
        return nullptr;
    }

    // Counts revisions, not studies. If the query gave no value, -1 could not be mistaken for an
    // empty table.
    int64_t rows() { return db.query_int64("SELECT COUNT(*) FROM statistical_study_revisions").value_or(-1); }
};

// Calls capture_request() on plain JSON, with no connection passed in, so these refusals depend on
// the request alone.
TEST(StudyCaptureRequest, RefusesEachMalformedFieldBeforeAnyRead) {
    Capture fixture;
    const json good = fixture.body();
    const json question = studies::capture_request(good);
    // The result is the question with the preview hash and database context moved into it, which
    // is why the incoming question must not already hold its own.
    EXPECT_EQ(question["expected_preview_hash"], fixture.preview["preview_hash"]);
    EXPECT_EQ(question["expected_database_epoch"], fixture.store.database_epoch);
    EXPECT_EQ(question["statistic_id"], "vpip");

    // One field short and one field over give the same answer: the set of fields must match
    // exactly, and "limit" is not tolerated as an extra.
    json missing = good;
    missing.erase("expected_alias_revision");
    json extra = good;
    extra["limit"] = 5;
    json pinned_question = good;
    pinned_question["question"]["expected_dataset"] = "user";
    struct Case {
        json body;
        const char* refusal;
    };
    // Each body differs from the valid one in one respect. The number 1.0 is refused although it
    // equals 1, because a version must be an integer in the JSON too, and "recreate_group" refuses
    // 1 because it takes a real boolean.
    const std::vector<Case> cases = {
        {missing, "Provide exactly the study capture question, revisions and database context"},
        {extra, "Provide exactly the study capture question, revisions and database context"},
        {fixture.body({{"schema_version", 2}}), "Unsupported study request version"},
        {fixture.body({{"id", "study_" + std::string(32, 'G')}}), "Choose an exact study ID"},
        {fixture.body({{"alias_id", "a b"}}), "Choose an exact group ID"},
        {fixture.body({{"name", "   "}}), "Study name requires plain text up to 100 characters"},
        {fixture.body({{"expected_version", -1}}), "Study version requires a bounded whole number"},
        {fixture.body({{"expected_version", 1.0}}), "Study version requires a bounded whole number"},
        {fixture.body({{"expected_preview_hash", "abc"}}), "Provide the exact preview or alias hash"},
        {fixture.body({{"expected_capture_revision", ""}}), "Provide the original source capture revision"},
        {fixture.body({{"expected_capture_revision", "a\nb"}}), "Provide the original source capture revision"},
        {fixture.body({{"expected_alias_state", "gone"}}), "Provide the reviewed linked-group state"},
        {fixture.body({{"expected_alias_revision", "ABC"}}), "Provide the exact preview or alias hash"},
        {fixture.body({{"recapture", "yes"}}), "recapture requires true or false"},
        {fixture.body({{"recreate_group", 1}}), "recreate_group requires true or false"},
        {fixture.body({{"question", "vpip"}}), "Provide the exact cohort question"},
        {pinned_question, "Study question context is supplied separately"},
    };
    // The refusals all carry status 400, so it is added here; the body is printed to identify a
    // failing case.
    for (const Case& c : cases) {
        EXPECT_EQ(outcome([&] { studies::capture_request(c.body); }), std::string("400 ") + c.refusal) << c.body;
    }
}

// Follows one capture from answer to storage: the study returned, the group it created, and the
// record read back must all describe the same thing.
TEST(StudyCapture, ANewStudyWritesVersionOneAndItsGroupTogether) {
    Capture fixture;
    EXPECT_EQ(outcome([&] { studies::StatisticalStudies(fixture.db).capture(fixture.body(), fixture.preview, "user", REVISION); }),
              "400 Study capture requires an owned transaction");

    // The same default request that was just refused, now run inside the helper's savepoint.
    const json answer = fixture.capture();
    const json& study = answer["study"];
    EXPECT_EQ(study["version"], 1);
    EXPECT_EQ(study["name"], "Loose callers");
    EXPECT_EQ(study["capture"]["capture_revision"], REVISION);
    EXPECT_EQ(study["capture"]["preview_schema_version"], 1);
    // The key joins the statistic and its version, so the text "1" in the question ends up as
    // "vpip@1".
    EXPECT_EQ(study["conditions"][0]["key"], "vpip@1");
    // On a first capture the origin is this very preview. Recaptures keep it, as the later tests
    // check.
    EXPECT_EQ(study["origin"]["preview_hash"], fixture.preview["preview_hash"]);
    EXPECT_EQ(answer["binding"]["state"], "current");

    const json alias = fixture.alias("loose");
    EXPECT_EQ(alias["kind"], "group");
    EXPECT_EQ(alias["name"], "Loose callers");
    EXPECT_EQ(alias["members"], fixture.preview["members"]);
    EXPECT_EQ(alias["members"].size(), 4u);
    // The study stores the revision of the group written with it. This is the value a recapture
    // must present, and the one a later edit of the group makes stale.
    EXPECT_EQ(study["group"]["alias_revision"], alias["revision"]);
    // What was written reads back verified.
    EXPECT_EQ(*studies::read_latest(fixture.db, STUDY), study);
}

// Every refusal leaves neither a revision nor an alias behind.
TEST(StudyCapture, RefusesAStaleOrIncompleteReviewAndWritesNothing) {
    Capture fixture;
    // Prepares a group id that was used and then marked deleted. The row still exists, so the id
    // is not free for a new study.
    fixture.store.save_alias({{"id", "taken"}, {"name", "Old"}, {"kind", "group"}, {"members", fixture.preview["members"]}});
    fixture.db.exec("UPDATE player_aliases SET deleted=1 WHERE id='taken'");
    // Nobody reaches 50 hits, so the selection finishes as "ready" with no members. The emptiness
    // check can then be tested apart from an unfinished preview.
    const json none = fixture.select({{"min_hits", "50"}});
    ASSERT_EQ(none["state"], "ready");
    ASSERT_TRUE(none["members"].empty());
    // Keeps the original preview_hash, so the request still names the right hash while the
    // packet's content differs. Comparing the two hash strings alone would miss this.
    json wrong_epoch = fixture.preview;
    wrong_epoch["database_epoch"] = std::string(32, 'e');

    // Body and packet are given separately because some refusals come from a disagreement between
    // the two.
    struct Case {
        json body;
        json packet;
        std::string refusal;
    };
    // All cases start from a database without this study. For the empty preview the body carries
    // that preview's own hash, so the request gets past the hash comparison and is refused for
    // having no members.
    const std::vector<Case> cases = {
        {fixture.body({{"expected_version", 1}}), fixture.preview, "409 The study changed; reopen its current revision"},
        {fixture.body({{"alias_id", "taken"}}), fixture.preview,
         "409 That group ID already exists; choose a new capture ID"},
        {fixture.body({{"expected_capture_revision", "other"}}), fixture.preview,
         "409 The source changed; preview the study again"},
        {fixture.body({{"expected_preview_hash", std::string(64, 'a')}}), fixture.preview,
         "409 The reviewed preview changed; preview the exact question again"},
        {fixture.body(), wrong_epoch, "409 The reviewed preview changed; preview the exact question again"},
        {fixture.body({{"expected_preview_hash", none["preview_hash"]}}), none,
         "400 A study needs a complete preview of 1 to 1000 exact matching accounts"},
        {fixture.body({{"recreate_group", true}}), fixture.preview, "400 A new study already creates a new group"},
        {fixture.body({{"expected_alias_state", "current"}}), fixture.preview,
         "409 The linked group changed; review its current membership"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(outcome([&] { fixture.capture(c.body, c.packet); }), c.refusal) << c.body;
    }
    // Checked after all the cases, so a row left behind by one of them would show here.
    EXPECT_EQ(fixture.rows(), 0);
    EXPECT_EQ(fixture.alias("loose"), nullptr);
}

// One study is carried through versions 1 to 5, and each step depends on the group state left by
// the one before. The refused attempts in between must not add a version.
TEST(StudyCapture, RecapturesFollowTheLinkedGroup) {
    Capture fixture;
    const json first = fixture.capture()["study"];
    // Uses the row count as the expected version. That holds because there is one study and each
    // successful step adds one row, so after two captures rows() is 2 and so is the current
    // version. The group revision is read live, and changes can override both.
    const auto recapture = [&](const json& changes) {
        json data = {{"expected_version", fixture.rows()},
                     {"expected_alias_state", "current"},
                     {"expected_alias_revision", fixture.alias("loose")["revision"]}};
        data.update(changes);
        return fixture.capture(data);
    };

    // The same members still give a new alias revision: the stamp is part of it.
    const json second = recapture(json::object())["study"];
    EXPECT_EQ(second["version"], 2);
    EXPECT_NE(second["group"]["alias_revision"], first["group"]["alias_revision"]);
    // Origin and creation time stay with the first capture; the group revision above is what moves
    // on.
    EXPECT_EQ(second["origin"], first["origin"]);
    EXPECT_EQ(second["created_at"], first["created_at"]);
    EXPECT_EQ(outcome([&] { recapture({{"expected_version", 1}}); }), "409 The study changed; reopen its current revision");
    // While the linked group is active a recapture must go to that same group. Neither another id
    // nor the recreate flag may leave it behind.
    EXPECT_EQ(outcome([&] { recapture({{"alias_id", "other"}}); }), "400 Keep the linked group ID for this update");
    EXPECT_EQ(outcome([&] { recapture({{"recreate_group", true}}); }),
              "400 An active research group must be updated with its current revision");

    // Edited elsewhere: "changed", and the recapture overwrites that alias.
    const json edited = fixture.store.save_alias(
        {{"id", "loose"}, {"name", "Edited"}, {"kind", "group"}, {"members", json::array({fixture.preview["members"][0]})}});
    // Claims "current" with the revision from before the edit, so the reviewer has not seen the
    // new membership and nothing is overwritten.
    EXPECT_EQ(outcome([&] { recapture({{"expected_alias_revision", second["group"]["alias_revision"]}}); }),
              "409 The linked group changed; review its current membership");
    // Naming the real state and the edited revision shows that the edit was seen, and the capture
    // may then replace the group. Its name and all four members come back from the preview, and
    // the binding is "current" again.
    const json third = recapture({{"expected_alias_state", "changed"}, {"expected_alias_revision", edited["revision"]}});
    EXPECT_EQ(third["binding"]["state"], "current");
    EXPECT_EQ(fixture.alias("loose")["members"], fixture.preview["members"]);
    EXPECT_EQ(fixture.alias("loose")["name"], "Loose callers");

    // Deleted elsewhere: only an explicit new group repairs the binding.
    fixture.db.exec("UPDATE player_aliases SET deleted=1 WHERE id='loose'");
    // Takes the revision from the binding, which still describes the group after it was marked
    // deleted.
    const json gone = studies::binding(fixture.db, *studies::read_latest(fixture.db, STUDY))["alias"]["revision"];
    const json broken = {{"expected_alias_state", "deleted"}, {"expected_alias_revision", gone}};
    EXPECT_EQ(outcome([&] { recapture(broken); }), "409 Explicitly recreate a new group to repair this study binding");
    // The flag alone is not enough: with the old id the answer is unchanged, because the deleted
    // group is not revived. Only the flag together with the new id "loose_2" succeeds.
    json same_id = broken;
    same_id["recreate_group"] = true;
    EXPECT_EQ(outcome([&] { recapture(same_id); }), "409 Explicitly recreate a new group to repair this study binding");
    json repaired = same_id;
    repaired["alias_id"] = "loose_2";
    const json fourth = recapture(repaired)["study"];
    EXPECT_EQ(fourth["group"]["alias_id"], "loose_2");
    // The old group stays deleted; the repair moved the link and did not touch this row.
    EXPECT_EQ(fixture.db.query_int64("SELECT deleted FROM player_aliases WHERE id='loose'"), 1);

    // Archived: restore first.
    core::Savepoint guard(fixture.db, "study_archive");
    // The four captures so far make version 4 the current one, and the archive adds version 5.
    studies::StatisticalStudies(fixture.db)
        .archive({{"schema_version", 1}, {"id", STUDY}, {"archived", true}, {"expected_version", 4},
                  {"expected_dataset", "user"}, {"expected_database_epoch", fixture.store.database_epoch}},
                 "user");
    guard.release();
    // rows() is now 5, the version the archive wrote, and the group revision is read live. The
    // request is therefore up to date, and the archived state is the reason it is refused.
    EXPECT_EQ(outcome([&] {
                  recapture({{"alias_id", "loose_2"}, {"expected_alias_revision", fixture.alias("loose_2")["revision"]}});
              }),
              "409 Restore the archived study before recapturing it");
}

// A study captured under an earlier epoch is recaptured only explicitly,
// keeping where it was first captured.
TEST(StudyCapture, AnotherEpochNeedsAnExplicitRecapture) {
    // Imitates a restore by storing a version 2 whose epochs differ from the live database. The
    // group is left alone, so its revision remains valid and the epoch is what stands in the way.
    Capture fixture;
    json first = fixture.capture()["study"];
    first["version"] = 2;
    // Both parts are moved, as if the study had been captured entirely under the other epoch. The
    // recapture below must replace the one in "capture" and keep the one in "origin".
    for (const char* part : {"origin", "capture"}) first[part]["database_epoch"] = std::string(32, 'b');
    testing::studies::store_revision(fixture.db, first);
    const json data = {{"expected_version", 2},
                       {"expected_alias_state", "current"},
                       {"expected_alias_revision", first["group"]["alias_revision"]}};
    EXPECT_EQ(outcome([&] { fixture.capture(data); }),
              "409 The study was captured before a restore; explicitly review and recapture it");
    json explicit_data = data;
    // The same request with the flag added; this is what turns the refusal into version 3.
    explicit_data["recapture"] = true;
    const json study = fixture.capture(explicit_data)["study"];
    EXPECT_EQ(study["origin"], first["origin"]);
    EXPECT_EQ(study["capture"]["database_epoch"], fixture.store.database_epoch);

    // Continues from version 3 with a version 4 that says it was captured in the other dataset.
    // The hash is dropped because the content changes.
    json other = study;
    other.erase("record_hash");
    other["version"] = 4;
    other["origin"]["dataset"] = "demo";
    other["capture"]["dataset"] = "demo";
    testing::studies::store_revision(fixture.db, other);
    json moved = data;
    // The recapture above rewrote the group, so its revision has to be read again; with the old
    // one the request would also be stale.
    moved.update({{"expected_version", 4}, {"expected_alias_revision", fixture.alias("loose")["revision"]}});
    EXPECT_EQ(outcome([&] { fixture.capture(moved); }), "409 This study belongs to another database selection");
}

// The form of the question picks the preview format, not the number of conditions: a "conditions"
// list with a single entry already gives schema version 2.
TEST(StudyCapture, AMultiConditionPreviewKeepsItsConditionAndPooledLists) {
    Capture fixture;
    const json conditions = json::array({{{"statistic_id", "vpip"},
                                          {"version", 1},
                                          {"expected_definition_hash", fixture.definition_hash("vpip")},
                                          {"min_opportunities", 1}}});
    json request = population();
    // The list travels as JSON text inside the request, so it is dumped here and again, in the
    // same form, for the question below.
    request.update({{"conditions", conditions.dump()},
                    {"expected_dataset", "user"},
                    {"expected_database_epoch", fixture.store.database_epoch}});
    const json preview = player_cohorts::PlayerCohorts(fixture.db).select(request, "user");
    ASSERT_EQ(preview["schema_version"], 2);
    // The question for the capture leaves out the dataset and epoch that the selection needed,
    // because the request body supplies them.
    json question = population();
    question["conditions"] = conditions.dump();
    const json study =
        fixture.capture(fixture.body({{"question", question}, {"expected_preview_hash", preview["preview_hash"]}}),
                        preview)["study"];
    EXPECT_EQ(study["capture"]["preview_schema_version"], 2);
    // Conditions and pooled counts are copied as the preview gave them. In this format pooled is a
    // list, while a version 1 preview holds a single object.
    EXPECT_EQ(study["conditions"], preview["conditions"]);
    EXPECT_EQ(study["capture"]["pooled"], preview["pooled"]);
    EXPECT_TRUE(study["capture"]["pooled"].is_array());
}

// The store's publication around a capture: the preview read on a report
// lease that is closed before the write, as the route does.
struct Published : Capture {
    // Kept after it is closed, because publish() hands it over with the capture.
    std::shared_ptr<readers::ReportReader> lease;
    std::string revision;

    // Reads the revision before the lease is opened. If the data changed in between, the stored
    // revision would be older than the preview and the publication would be refused; read
    // afterwards, such a change could go unnoticed.
    void review() {
        revision = store.read_revision();
        lease = store.open_report_reader(store.reserve_report_reader(store.report_reader_request()));
        json request = question();
        request.update({{"expected_dataset", "user"}, {"expected_database_epoch", store.database_epoch}});
        // Selects through the lease's own connection, not the store's.
        preview = player_cohorts::PlayerCohorts(*lease->db()).select(request, "user");
        lease->close();
    }

    // The revision and preview hash of the last review are set after the changes, so a test cannot
    // override them here; to make them stale, it has to change the database instead.
    json publish(const json& changes = json::object()) {
        json data = body(changes);
        data["expected_capture_revision"] = revision;
        data["expected_preview_hash"] = preview["preview_hash"];
        return store.publish_statistical_study(data, "user", preview, revision, lease.get(), false);
    }

    // The same entry point with its last argument true takes an archive request. No preview,
    // revision or lease goes with it, so archiving needs no review() first.
    json archive(const std::string& id, int64_t version) {
        return store.publish_statistical_study({{"schema_version", 1}, {"id", id}, {"archived", true},
                                                {"expected_version", version}, {"expected_dataset", "user"},
                                                {"expected_database_epoch", store.database_epoch}},
                                               "user", nullptr, "", nullptr, true);
    }

    int64_t busy_timeout() { return db.query_int64("PRAGMA busy_timeout").value_or(-1); }
};

// Sets up four obstacles in turn and removes each before the next, so that each refusal has one
// cause. The successful publication at the end shows that none of them left anything behind.
TEST(StudyPublication, WritesInItsOwnShortTransactionOrNotAtAll) {
    Published fixture;
    fixture.review();

    // An import between the preview and the capture moves the read revision.
    fixture.store.import_text(stars_fold_hand("88001"));
    EXPECT_EQ(outcome([&] { fixture.publish(); }), "409 The source changed since preview; evaluate the study again");
    EXPECT_EQ(fixture.rows(), 0);
    EXPECT_EQ(fixture.alias("loose"), nullptr);

    // Takes a new revision after the import; otherwise the next refusal would again be the changed
    // source.
    fixture.review();
    EXPECT_EQ(outcome([&] { fixture.publish({{"expected_database_epoch", std::string(32, 'f')}}); }),
              "400 The hand database was restored or replaced. Refresh before continuing; unsaved drafts remain on this "
              "device.");
    // Leaves a transaction open on the store's own connection. The message has no status number in
    // front, unlike the refusals around it.
    fixture.db.exec("BEGIN");
    EXPECT_EQ(outcome([&] { fixture.publish(); }), "Study publication cannot nest a writer transaction");
    fixture.db.exec("ROLLBACK");

    // Another connection holding the write lock: answered within the short
    // wait, and the connection's own timeout is back afterwards.
    const int64_t timeout = fixture.busy_timeout();
    {
        // A second connection to the same file. BEGIN IMMEDIATE takes SQLite's write lock at once,
        // without waiting for a first write, so publish() meets a lock that is already held.
        core::Connection other(fixture.store.path);
        other.exec("BEGIN IMMEDIATE");
        EXPECT_EQ(outcome([&] { fixture.publish(); }), "409 The study database changed during capture; preview it again");
        other.exec("ROLLBACK");
    }
    EXPECT_EQ(fixture.busy_timeout(), timeout);
    EXPECT_EQ(fixture.rows(), 0);

    const int64_t revision = fixture.store.revision;
    EXPECT_EQ(fixture.publish()["study"]["version"], 1);
    // Group and study are written together and move the store's revision by a single step.
    EXPECT_EQ(fixture.store.revision, revision + 1);
}

// At 10,000 revisions of active studies a recapture is refused whole (its
// group write rolled back), an archive still fits and frees the budget.
TEST(StudyPublication, ArchivingFreesTheBudgetThatRefusedARecapture) {
    Published fixture;
    fixture.review();
    json head = fixture.publish()["study"];
    // Stored straight after version 1. The insert below fills in versions 2 to 9999, which is 9998
    // rows, and together with the first and this one that makes 10,000.
    head["version"] = 10000;
    testing::studies::store_revision(fixture.db, head);
    fixture.db.exec(
        "WITH RECURSIVE n(v) AS (SELECT 2 UNION ALL SELECT v+1 FROM n WHERE v<9999) "
        "INSERT INTO statistical_study_revisions SELECT id, v, name, name_key, body, 0, created_at, updated_at "
        "FROM statistical_study_revisions, n WHERE version=1");
    ASSERT_EQ(fixture.rows(), 10000);

    // The database has moved on since the first review, so the next publication gets a new
    // revision and preview.
    fixture.review();
    const json alias = fixture.alias("loose");
    const json again = {{"expected_version", 10000},
                        {"expected_alias_state", "current"},
                        {"expected_alias_revision", alias["revision"]}};
    EXPECT_EQ(outcome([&] { fixture.publish(again); }), "400 Study revision budget reached; preserve existing captures");
    // The group is identical, including its revision, so the write made before the budget refusal
    // did not survive it.
    EXPECT_EQ(fixture.alias("loose"), alias);
    EXPECT_EQ(fixture.rows(), 10000);

    // Becomes version 10001 although the budget is full. With the study archived, its revisions no
    // longer count.
    EXPECT_EQ(fixture.archive(STUDY, 10000)["study"]["deleted"], true);
    fixture.review();
    // A new id and a new group id, so the default version 0 and "missing" state are true for this
    // request.
    const std::string second = "study_" + std::string(31, '0') + "2";
    EXPECT_EQ(fixture.publish({{"id", second}, {"alias_id", "fresh"}})["study"]["version"], 1);
    const json page = studies::StatisticalStudies(fixture.db)
                          .read({{"include_archived", 1}, {"expected_dataset", "user"},
                                 {"expected_database_epoch", fixture.store.database_epoch}},
                                "user", false);
    // The archived study and the new one; its thousands of revisions count as a single entry.
    EXPECT_EQ(page["total"], 2);
}

// A restore gives the database a new epoch: the restored study is only
// recaptured on purpose, and keeps where it was first captured.
TEST(StudyPublication, ARestoredStudyIsRecapturedOnlyExplicitly) {
    // Goes through a real backup and restore, where the epoch test above edits a stored record
    // instead.
    Published fixture;
    fixture.review();
    const json first = fixture.publish()["study"];
    // Taken after the publication, so the backup holds both the study and its group.
    const auto backup = fixture.store.backup(fixture.dir.file("backups"));
    // Restoring also has to name the epoch and revision being replaced.
    fixture.store.restore_database(fixture.dir.file("backups") + "/" + backup.filename, fixture.dir.file("recovery"),
                                   fixture.store.database_epoch, fixture.store.revision);
    // Stops the test if the epoch did not change, since the refusal below would then have no
    // cause.
    ASSERT_NE(fixture.store.database_epoch, first["origin"]["database_epoch"]);

    fixture.review();
    // The group came back with the study, so its state is still "current" and its old revision
    // still matches. The epoch is the remaining difference.
    json again = {{"expected_version", 1},
                  {"expected_alias_state", "current"},
                  {"expected_alias_revision", first["group"]["alias_revision"]}};
    EXPECT_EQ(outcome([&] { fixture.publish(again); }),
              "409 The study was captured before a restore; explicitly review and recapture it");
    again["recapture"] = true;
    const json study = fixture.publish(again)["study"];
    // The origin keeps the epoch from before the restore, while the capture takes the live one.
    EXPECT_EQ(study["origin"], first["origin"]);
    EXPECT_EQ(study["capture"]["database_epoch"], fixture.store.database_epoch);
}

}  // namespace
}  // namespace qm::testing::study_capture
