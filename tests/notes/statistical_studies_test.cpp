// Statistical study storage, records and library: the layout admitted only
// exactly, records re-verified on every read and never repaired, the
// library ordered by folded name and pinned by a revision that covers
// archived studies, and the revision budget that archiving frees.

#include "quill_mark/notes/statistical_studies.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "notes/cohort_fixture.hpp"
#include "notes/study_fixture.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/notes/player_cohorts.hpp"
#include "quill_mark/storage/schema/migrations.hpp"

namespace qm::testing::cohorts {
namespace {

namespace studies = statistical_studies;
namespace studies_fixture = qm::testing::studies;

// The storage is installed by every store these tests open.
const bool registered = (studies::register_storage(), true);

// Pads n to 32 lower-case hex digits, so study(10) ends in "0a". The prefix and digits take 38
// characters and the terminator one more, which fits the 40-byte buffer. The fixed width also
// makes string order agree with numeric order, which the paging test relies on when equal names
// fall back to the id.
std::string study(int n) {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "study_%032x", n);
    return buffer;
}

// Ann 2/2, Bob 1/2, Cy 1/1, Dee 0/1 voluntary entries: all four match.
struct Library : Database {
    // The selection every record is built from. Tests also compare stored members with it, so it
    // must stay as the constructor left it.
    json preview;

    // The Database base is built before this body runs, so the storage has to be registered by the
    // namespace-level initialiser above; registering it here would come too late for the base's
    // store.
    Library() {
        EXPECT_TRUE(registered);
        add(three_player_hand("c1"));
        add(folded("c2", "Ann", "Bob", "Dee"));
        json request = population();
        // Lays the question over the shared population. The minimum is on opportunities, not hits,
        // so Dee's 0 of 1 still qualifies, and Cy and Dee both sit exactly on the bound of 1.
        request.update({{"statistic_id", "vpip"},
                        {"version", "1"},
                        {"expected_definition_hash", definition_hash("vpip")},
                        {"min_opportunities", "1"},
                        {"expected_dataset", "user"},
                        {"expected_database_epoch", store.database_epoch}});
        preview = player_cohorts::PlayerCohorts(db).select(request, "user");
    }

    // A first capture of the fixture's preview, its group saved as an alias.
    json record(const std::string& id, const std::string& name, const std::string& alias_id) {
        // The alias is saved first because the capture is built from what save_alias returns,
        // which ties the record to that saved group. This call writes the alias only; the study
        // itself is not stored until the caller passes the record to save().
        const json alias =
            store.save_alias({{"id", alias_id}, {"name", name}, {"kind", "group"}, {"members", preview["members"]}});
        return studies_fixture::first_capture(preview, alias, id, "capture-1");
    }

    // The next revision of a stored record, archived or not.
    static json next(json record, bool archived) {
        // The old hash was made for the previous version and cannot match once version and deleted
        // change. The record comes in by value, so the caller's copy keeps its hash.
        record.erase("record_hash");
        record["version"] = record["version"].get<int64_t>() + 1;
        record["deleted"] = archived;
        return record;
    }

    // Refusals from the storage, such as a spent revision budget, come out of this call as errors,
    // so tests wrap it in outcome() when they expect one.
    void save(const json& record) { studies_fixture::store_revision(db, record); }

    // Supplies the dataset and epoch, then lets params override them. A new StatisticalStudies is
    // built for each call, so no reader object is carried from one read to the next. With detail
    // set the answer holds one study and its binding; without it, a library page.
    json read(const json& params, bool detail = false) {
        json request = {{"expected_dataset", "user"}, {"expected_database_epoch", store.database_epoch}};
        request.update(params);
        return studies::StatisticalStudies(db).read(request, "user", detail);
    }
};

// Walks one database through a series of damaged layouts, so the order of the steps matters: each
// repair below puts back what the previous check removed, leaving a single fault for the next one.
TEST(StatisticalStudyStorage, IsAdmittedOnlyWhenExact) {
    Library fixture;
    core::Connection& db = fixture.db;
    EXPECT_TRUE(studies::schema_ready(db));
    EXPECT_EQ(db.query_text("SELECT value FROM meta WHERE key='statistical_studies_version'"), "1");
    EXPECT_EQ(outcome([&] { studies::install_schema(db); }), "400 Study installation requires a transaction");

    const migrations::Subsystem* entry = nullptr;
    for (const auto& candidate : migrations::subsystems())
        if (candidate.name == "statistical_studies") entry = &candidate;
    // An assertion that stops the test, because entry is dereferenced from here on.
    ASSERT_NE(entry, nullptr);
    // The second argument is the schema number the file claims. With the complete storage present,
    // 47 is accepted while 37 is refused, since a file that old should not hold study tables yet.
    // The later checks show the other side of the boundary: from 38 on, broken or absent storage
    // is refused.
    EXPECT_EQ(outcome([&] { entry->refuse(db, 47); }), "(no error)");
    EXPECT_EQ(outcome([&] { entry->refuse(db, 37); }),
              "Unexpected statistical study storage in an older schema; preserve the database");

    db.exec("DROP INDEX statistical_study_revisions_names");
    EXPECT_EQ(outcome([&] { studies::schema_ready(db); }), "Incomplete statistical study storage; preserve the database");
    EXPECT_EQ(outcome([&] { entry->refuse(db, 38); }),
              "Statistical study storage is unavailable or unsupported; preserve the database");
    // An index with the expected name but a different definition. The answer moves from
    // "Incomplete" to "Unsupported", so finding the name alone does not satisfy the check.
    db.exec("CREATE INDEX statistical_study_revisions_names ON statistical_study_revisions(id,name_key,version)");
    EXPECT_EQ(outcome([&] { studies::schema_ready(db); }), "Unsupported statistical study storage; preserve the database");
    // Puts the exact index back, so that the deleted version row is the one thing wrong in the
    // next check.
    db.exec("DROP INDEX statistical_study_revisions_names");
    db.exec(studies::INDEX_SQL);
    db.exec("DELETE FROM meta WHERE key='statistical_studies_version'");
    EXPECT_EQ(outcome([&] { entry->refuse(db, 46); }),
              "Statistical study storage is unavailable or unsupported; preserve the database");
    // SQLite drops a table's indexes with it, and the version row is already gone, so no part of
    // the storage is left. That is reported as false rather than as an error: fine for schema 37,
    // refused for schema 46.
    db.exec("DROP TABLE statistical_study_revisions");
    EXPECT_FALSE(studies::schema_ready(db));
    EXPECT_EQ(outcome([&] { entry->refuse(db, 37); }), "(no error)");
    EXPECT_EQ(outcome([&] { entry->refuse(db, 46); }),
              "Statistical study storage is unavailable or unsupported; preserve the database");
}

// Separates two states that look similar on reopening: nothing of the study storage present, which
// the store fills in, and some of it present, which makes the store's constructor throw.
TEST(StatisticalStudyStorage, ACurrentFileWrittenBeforeStudiesIsCompletedAPartialOneRefused) {
    EXPECT_TRUE(registered);
    TempDir dir;
    const std::string path = dir.file("hands.sqlite3");
    auto store = std::make_unique<store::Store>(path, nullptr, false);
    store->db->exec("DROP TABLE statistical_study_revisions; DELETE FROM meta WHERE key='statistical_studies_version'");
    // Closes the first store before the same file is opened again; the repair is expected while
    // the second one is being constructed.
    store.reset();
    store = std::make_unique<store::Store>(path, nullptr, false);
    EXPECT_TRUE(studies::schema_ready(*store->db));
    EXPECT_EQ(migrations::meta_value(*store->db, "statistical_studies_version"), "1");

    // Once any part exists nothing is repaired: a lost table is refused.
    store->db->exec("DROP TABLE statistical_study_revisions");
    // The version row is still in meta at this point, and that leftover is what makes the storage
    // partial. In the first half both the table and the row were removed, so the file counted as
    // written before studies.
    store.reset();
    EXPECT_EQ(outcome([&] { store::Store reopened(path, nullptr, false); }),
              "Statistical study storage is unavailable or unsupported; preserve the database");
}

// Damages the single stored row in three ways, one at a time: a body that parses but was altered,
// a column that disagrees with a good body, and a body that is no longer JSON. Each has its own
// message.
TEST(StatisticalStudyRecords, ReadBackVerifiedAndRefusedWhenStoredTextDiffers) {
    Library fixture;
    const std::string id = study(1);
    fixture.save(fixture.record(id, "Loose callers", "loose"));
    const json detail = fixture.read({{"id", id}}, true);
    EXPECT_EQ(detail["study"]["version"], 1);
    // Recomputes the hash from the record as returned, with its record_hash field still in it, and
    // expects the same value.
    EXPECT_EQ(detail["study"]["record_hash"], studies::record_hash(detail["study"]));
    EXPECT_EQ(detail["binding"]["state"], "current");
    EXPECT_EQ(detail["binding"]["alias"]["members"], fixture.preview["members"]);

    // One byte inside the stored definition, and an index column that no
    // longer matches the body: every read fails, nothing is repaired.
    const std::string body = *fixture.db.query_text("SELECT body FROM statistical_study_revisions");
    std::string changed = body;
    // The +1 steps over the opening quote, so "vpip" becomes "wpip". The length and the JSON
    // syntax stay intact, which means the refusal has to come from the integrity check and not
    // from the parser.
    changed[changed.find("\"vpip\"") + 1] = 'w';
    auto put = fixture.db.prepare("UPDATE statistical_study_revisions SET body=?1");
    put.bind(1, changed).run();
    const std::string integrity = "400 Saved study integrity could not be verified; preserve the record";
    EXPECT_EQ(outcome([&] { fixture.read({{"id", id}}, true); }), integrity);
    // The library page fails as well, so a damaged study is not silently left out of the listing.
    EXPECT_EQ(outcome([&] { fixture.read(json::object()); }), integrity);
    // The stored text is still the altered one, which shows that the failed reads did not write.
    EXPECT_EQ(*fixture.db.query_text("SELECT body FROM statistical_study_revisions"), changed);
    // Puts the good body back and spoils name_key in the same statement, so the mismatch between
    // column and body is the only fault left.
    auto restore = fixture.db.prepare("UPDATE statistical_study_revisions SET body=?1, name_key='loose callers!'");
    restore.bind(1, body).run();
    EXPECT_EQ(outcome([&] { fixture.read({{"id", id}}, true); }),
              "400 Saved study index metadata does not match its immutable body");
    // SQLite's substr counts from 1, so starting at 2 cuts off the opening brace. name_key is
    // corrected in the same statement to keep the earlier metadata refusal from hiding the parse
    // failure.
    fixture.db.exec("UPDATE statistical_study_revisions SET name_key='loose callers', body=substr(body,2)");
    EXPECT_EQ(outcome([&] { fixture.read({{"id", id}}, true); }),
              "400 Saved study JSON could not be verified; preserve the record");

    // A well-formed id that is not stored and a malformed id get different answers: the first is
    // looked up and not found, the second is refused for its form.
    EXPECT_EQ(outcome([&] { fixture.read({{"id", study(9)}}, true); }), "400 Saved statistical study no longer exists");
    EXPECT_EQ(outcome([&] { fixture.read({{"id", "study_ABC"}}, true); }), "400 Choose an exact study ID");
}

// Works on JSON alone; no study is stored. The untouched record is checked first, because the
// refusals below would prove nothing if the starting record were already invalid.
TEST(StatisticalStudyRecords, ValidationRefusesEachBrokenRule) {
    Library fixture;
    const json good = fixture.record(study(1), "Loose callers", "loose");
    EXPECT_EQ(outcome([&] { studies::validate_record(good); }), "(no error)");

    // 1 hit of 3 opportunities in a smaller pooled block.
    const auto pooled = [](json value) {
        // Replaces the three pooled fields together. 1 / 3 is 33.333... percent, so 33.33 is
        // accepted and 33.3 is refused: the stored value has to agree with the counts to two
        // decimals.
        return [value](json& r) {
            r["capture"]["pooled"].update({{"hits", 1}, {"opportunities", 3}, {"value", value}});
        };
    };
    // One change to a valid record and the exact answer expected; "(no error)" marks a change that
    // must be accepted. The label is printed on failure because the lambda cannot be.
    struct Case {
        const char* label;
        std::function<void(json&)> change;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"33.33 for 1 of 3", pooled(33.33), "(no error)"},
        {"33.3 for 1 of 3", pooled(33.3), "400 Saved study pooled counts do not reconcile"},
        {"unknown member", [](json& r) { r["note"] = "x"; }, "400 Saved study record has unsupported fields"},
        {"person group", [](json& r) { r["group"]["kind"] = "person"; },
         "400 A statistical study cannot assert person identity"},
        {"member of another room", [](json& r) { r["group"]["members"][0]["room"] = "Other"; },
         "400 Saved study membership does not match the exact population"},
        {"capture in the other dataset", [](json& r) { r["capture"]["dataset"] = "demo"; },
         "400 Saved study capture cannot change database selection"},
        {"population off by one", [](json& r) { r["capture"]["population"]["matched_accounts"] = 3; },
         "400 Saved study population counts do not reconcile"},
        {"offset timestamp", [](json& r) { r["created_at"] = "2026-01-01T00:00:00+01:00"; },
         "400 Saved study timestamp must be UTC"},
        {"key of another version", [](json& r) { r["conditions"][0]["key"] = "vpip@2"; },
         "400 Saved study percentage definition identity is invalid"},
        {"definition body changed", [](json& r) { r["conditions"][0]["definition"]["name"] = "Other"; },
         "400 Saved immutable statistic body could not be verified"},
        {"inverted rate bounds", [](json& r) { r["conditions"][0]["condition"]["min_rate_bps"] = 10000;
                                                // A minimum of 10000 above a maximum of 5000 leaves
                                                // no rate that could meet both.
                                                r["conditions"][0]["condition"]["max_rate_bps"] = 5000; },
         "400 Saved study bounds are unsupported"},
        {"version 1 preview of two conditions",
         [](json& r) { r["conditions"].push_back(r["conditions"][0]); },
         "400 Saved study percentage definition identity is invalid"},
        {"filters with a player", [](json& r) { r["filters"]["player"] = "Ann"; },
         "400 Saved study exact population is unavailable"},
        {"blank name", [](json& r) { r["name"] = "   "; }, "400 Study name requires plain text up to 100 characters"},
    };
    // Each case starts from a new copy of the valid record, so a change cannot leak into the next
    // case and produce its message for the wrong reason.
    for (const Case& c : cases) {
        json record = good;
        c.change(record);
        EXPECT_EQ(outcome([&] { studies::validate_record(record); }), c.expected) << c.label;
    }
}

// Follows one library through empty, filled and partly archived states. The revisions collected on
// the way are compared at the end, so the listing taken before archiving must be kept.
TEST(StatisticalStudyLibrary, PagesInFoldedOrderAndPinsArchivedStudies) {
    Library fixture;
    const json empty = fixture.read(json::object());
    EXPECT_EQ(empty["entries"], json::array());
    EXPECT_EQ(empty["total"], 0);
    // An empty library still has a definite revision, the hash of an empty array, so a client can
    // pin it like any other.
    EXPECT_EQ(empty["library_revision"], hud_manifest::canonical_hash(json::array()));

    // "alpha" (id 3) and "Alpha" (id 2) fold alike and order by id; "ß" folds
    // to "ss" and so follows "beta".
    fixture.save(fixture.record(study(3), "alpha", "g3"));
    // The save order is 3, 2, 4, 1, which differs from the expected listing 2, 3, 4, 1, so
    // insertion order cannot pass for sorting.
    fixture.save(fixture.record(study(2), "Alpha", "g2"));
    fixture.save(fixture.record(study(4), "Beta", "g4"));
    fixture.save(fixture.record(study(1), "ß", "g1"));
    // The limit is given as text here and as a number further down; both forms are accepted.
    json listed = fixture.read({{"limit", "20"}});
    std::vector<std::string> order;
    for (const json& entry : listed["entries"]) order.push_back(entry["study"]["id"]);
    EXPECT_EQ(order, (std::vector<std::string>{study(2), study(3), study(4), study(1)}));
    EXPECT_EQ(listed["total"], 4);

    // Archive "Beta": hidden by default, shown on request, always pinned.
    fixture.save(Library::next(fixture.read({{"id", study(4)}}, true)["study"], true));
    const json active = fixture.read({{"limit", 20}});
    const json all = fixture.read({{"limit", 20}, {"include_archived", "1"}});
    EXPECT_EQ(active["total"], 3);
    EXPECT_EQ(all["total"], 4);
    // The revision ignores the include_archived choice, so a client can switch views without
    // losing its pin. Archiving "Beta" did change it, because that stored a new revision of a
    // study.
    EXPECT_EQ(active["library_revision"], all["library_revision"]);
    EXPECT_NE(active["library_revision"], listed["library_revision"]);
    // "Beta" keeps third place after archiving, since neither its name nor its id changed.
    EXPECT_EQ(all["entries"][2]["study"]["deleted"], true);
    EXPECT_EQ(all["entries"][2]["study"]["version"], 2);

    // An offset past the end is not an error: the page is empty, but the total still says 3 and
    // the pinned revision is still checked.
    const json beyond = fixture.read({{"offset", 7}, {"expected_library_revision", active["library_revision"]}});
    EXPECT_EQ(beyond["entries"], json::array());
    EXPECT_EQ(beyond["total"], 3);
    // The active order is now 2, 3, 1, so skipping two leaves one entry even though the limit
    // allows two. The size is asserted before indexing.
    const json second = fixture.read({{"limit", 2}, {"offset", "2"}});
    ASSERT_EQ(second["entries"].size(), 1u);
    EXPECT_EQ(second["entries"][0]["study"]["id"], study(1));

    // This revision was taken before "Beta" was archived, so it no longer describes the library
    // and the page is refused rather than served from a changed order.
    EXPECT_EQ(outcome([&] { fixture.read({{"expected_library_revision", listed["library_revision"]}}); }),
              "409 Study library changed; reload its pages");
    struct Refusal {
        json params;
        std::string expected;
    };
    // The cases sit just outside what is accepted: 21 where 20 passes, "05" with a leading zero,
    // and true where 1 and "1" pass. An unknown field is refused instead of ignored.
    const std::vector<Refusal> refusals = {
        {{{"limit", 21}}, "400 Study page size requires a bounded whole number"},
        {{{"limit", "05"}}, "400 Study page size requires a bounded whole number"},
        {{{"offset", -1}}, "400 Study page offset requires a bounded whole number"},
        {{{"include_archived", true}}, "400 Archived choice requires a bounded whole number"},
        {{{"name", "x"}}, "400 Unknown study library fields"},
    };
    for (const Refusal& r : refusals) EXPECT_EQ(outcome([&] { fixture.read(r.params); }), r.expected) << r.params;
}

// Study n is linked to group "g" plus n, and each group is then altered in a different way. The
// studies are not touched, so the states come from comparing them with the live groups at read
// time.
TEST(StatisticalStudyLibrary, BindingFollowsTheLiveGroupAlias) {
    Library fixture;
    for (int n = 1; n <= 4; ++n) fixture.save(fixture.record(study(n), "Study " + std::to_string(n), "g" + std::to_string(n)));
    // Same id, name and kind, with one member instead of four, so the link still resolves but the
    // group is no longer what the study captured.
    fixture.store.save_alias({{"id", "g1"}, {"name", "Study 1"}, {"kind", "group"},
                              {"members", json::array({fixture.preview["members"][0]})}});
    // A group marked deleted keeps its row and reads as "deleted"; "g4" loses its row below and
    // reads as "missing".
    fixture.db.exec("UPDATE player_aliases SET deleted=1 WHERE id='g2'");
    fixture.db.exec("UPDATE player_aliases SET data=json_set(data,'$.kind','person') WHERE id='g3'");
    fixture.db.exec("DELETE FROM player_aliases WHERE id='g4'");
    const std::vector<std::string> states = {"changed", "deleted", "wrong_kind", "missing"};
    for (int n = 1; n <= 4; ++n) {
        EXPECT_EQ(fixture.read({{"id", study(n)}}, true)["binding"]["state"], states[n - 1]) << n;
    }
}

// The budget counts only revisions of studies that stay active, so an
// archive always fits and frees room for later captures.
TEST(StatisticalStudyBudget, ArchivingFreesRevisionBudget) {
    Library fixture;
    const json kept = fixture.record(study(1), "Kept", "kept");
    fixture.save(kept);
    json spent_head = fixture.record(study(2), "Spent", "spent");
    // Stored without versions 1 to 9998, which the insert below supplies. The sum is 1 row for
    // "Kept", 1 for this head and 9998 older ones, 10,000 in all.
    spent_head["version"] = 9999;
    fixture.save(spent_head);
    // Older revisions of "Spent" up to 10,000 rows in all; only the head's
    // body is read, the others are only counted.
    fixture.db.exec(
        "WITH RECURSIVE n(v) AS (SELECT 1 UNION ALL SELECT v+1 FROM n WHERE v<9998) "
        "INSERT INTO statistical_study_revisions SELECT id, v, name, name_key, body, 0, created_at, updated_at "
        "FROM statistical_study_revisions, n WHERE id='" + study(2) + "'");
    ASSERT_EQ(fixture.db.query_int64("SELECT COUNT(*) FROM statistical_study_revisions"), 10000);

    const std::string head1 = fixture.read({{"id", study(1)}}, true)["study"].dump();
    // This would be the 10,001st revision counted against active studies, so it is refused even
    // though "Kept" itself has a single revision.
    EXPECT_EQ(outcome([&] { fixture.save(Library::next(json::parse(head1), false)); }),
              "400 Study revision budget reached; preserve existing captures");
    const json spent = fixture.read({{"id", study(2)}}, true)["study"];
    // The archive adds a row to a table that already holds 10,000, so the limit is not on raw
    // rows. Once "Spent" is archived its revisions stop counting, leaving the one of "Kept", and
    // the save refused above goes through.
    EXPECT_EQ(outcome([&] { fixture.save(Library::next(spent, true)); }), "(no error)");
    EXPECT_EQ(outcome([&] { fixture.save(Library::next(json::parse(head1), false)); }), "(no error)");
    EXPECT_EQ(fixture.read({{"id", study(1)}}, true)["study"]["version"], 2);
    EXPECT_EQ(fixture.read({{"include_archived", 1}})["total"], 2);
}

// Archiving and restoring each add a revision and must name the version they were decided on.
// Refusals come first, while the study is still at version 1, and the successful steps then move
// it to 2 and 3.
TEST(StatisticalStudyArchive, ArchivesAndRestoresOnlyTheReviewedRevision) {
    Library fixture;
    const std::string id = study(1);
    fixture.save(fixture.record(id, "Loose", "loose"));
    const json alias_before = fixture.store.aliases();
    studies::StatisticalStudies library(fixture.db);
    const auto archive = [&](const json& changes) {
        json body = {{"schema_version", 1},
                     {"id", id},
                     {"archived", true},
                     {"expected_version", 1},
                     {"expected_dataset", "user"},
                     {"expected_database_epoch", fixture.store.database_epoch}};
        body.update(changes);
        // archive() insists on a transaction owned by its caller, and this savepoint provides it.
        // The release is reached only if archive() returns; when it throws, the guard goes out of
        // scope unreleased.
        core::Savepoint guard(fixture.db, "study_archive");
        json answer = library.archive(body, "user");
        guard.release();
        return answer;
    };
    EXPECT_EQ(outcome([&] { library.archive(json::object(), "user"); }),
              "400 Provide exactly the study revision, archive choice and database context");
    // Called directly, without the savepoint. The body is complete, so the missing transaction is
    // what gets refused; the empty body above was refused for its fields although it had no
    // transaction either.
    EXPECT_EQ(outcome([&] {
                  library.archive({{"schema_version", 1}, {"id", id}, {"archived", true}, {"expected_version", 1},
                                   {"expected_dataset", "user"}, {"expected_database_epoch", fixture.store.database_epoch}},
                                  "user");
              }),
              "400 Study archival requires an owned transaction");
    EXPECT_EQ(outcome([&] { archive({{"archived", "yes"}}); }),
              "400 Provide exactly the study revision, archive choice and database context");
    EXPECT_EQ(outcome([&] { archive({{"expected_version", 2}}); }), "409 The study changed; reopen its current revision");
    // An id that is not stored gets the same answer as a stale version, not the "no longer exists"
    // message that a read gives.
    EXPECT_EQ(outcome([&] { archive({{"id", study(2)}}); }), "409 The study changed; reopen its current revision");
    // Asking for the state the study already has is a conflict, not a silent success, so no empty
    // revision is added.
    EXPECT_EQ(outcome([&] { archive({{"archived", false}}); }), "409 The study archive state changed; reload it");

    const json archived = archive(json::object());
    EXPECT_EQ(archived["study"]["version"], 2);
    EXPECT_EQ(archived["study"]["deleted"], true);
    EXPECT_EQ(archived["binding"]["state"], "current");
    EXPECT_EQ(fixture.read({{"id", id}}, true)["study"], archived["study"]);
    // Archiving leaves the linked group alone, which is why the binding above still reads
    // "current".
    EXPECT_EQ(fixture.store.aliases(), alias_before);

    // 200 other active studies: restoring would pass the active limit.
    fixture.db.exec(
        "WITH RECURSIVE n(v) AS (SELECT 1 UNION ALL SELECT v+1 FROM n WHERE v<200) "
        "INSERT INTO statistical_study_revisions SELECT printf('study_%032x', 1000+v), 1, name, name_key, body, 0, "
        "created_at, updated_at FROM statistical_study_revisions, n WHERE id='" + id + "' AND version=1");
    // The copies use ids from 1001 to 1200, clear of study(1). With 200 active, restoring would
    // make 201. Their bodies still carry the id of study(1), so they serve for counting and are
    // removed before the restore.
    EXPECT_EQ(outcome([&] { archive({{"archived", false}, {"expected_version", 2}}); }),
              "400 Active study limit reached; archive a study first");
    fixture.db.exec("DELETE FROM statistical_study_revisions WHERE id<>'" + id + "'");
    // Restoring does not bring version 1 back; it writes version 3 with deleted cleared and the
    // same origin.
    const json restored = archive({{"archived", false}, {"expected_version", 2}});
    EXPECT_EQ(restored["study"]["version"], 3);
    EXPECT_EQ(restored["study"]["deleted"], false);
    EXPECT_EQ(restored["study"]["origin"], archived["study"]["origin"]);
}

}  // namespace
}  // namespace qm::testing::cohorts
