/*
 * Imports hand-history text into a real SQLite file and checks what one import transaction counts,
 * stores and refuses. Most tests call import_text and compare the returned counters with the rows
 * in hands, imports and sources and with the store's revision, which rises once per written hand.
 * Between them they fix how a second text for a stored hand is treated: duplicate, upgrade,
 * conflict or revalidation, depending on the stored status and the new content. Failures are
 * tested at two levels, one record undone inside its savepoint and a whole import rolled back.
 */
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/core/json.hpp"
#include "quill_mark/hands/import_sources.hpp"
#include "quill_mark/hands/parser.hpp"
#include "quill_mark/storage/import/import_transaction.hpp"
#include "quill_mark/store/store.hpp"
#include "storage/hand_fixture.hpp"
#include "support/error_text.hpp"
#include "support/row_count.hpp"
#include "support/stars_hands.hpp"
#include "support/temp_dir.hpp"

using nlohmann::json;
using qm::store::Store;
using qm::testing::stars_fold_hand;
using qm::testing::TempDir;

namespace {

using qm::testing::row_count;

// The columns of a stored hand that the tests compare before and after a second import. An id of 0
// with status "(absent)" means that no row was found.
struct Row {
    int64_t id;
    std::string status;
    std::string digest;
    std::string created_at;
    std::string table_name;
};

Row hand_row(Store& store, const std::string& hand_id) {
    // The room is fixed, so a hand ID stored under another room would be reported as absent.
    auto select = store.db->prepare(
        "SELECT id, status, digest, created_at, table_name FROM hands WHERE room = 'PokerStars' AND hand_id = ?1");
    select.bind(1, hand_id);
    // A readable status instead of an exception lets a test assert absence with the same
    // comparison it uses for presence, and prints clearly when it fails.
    if (!select.step()) return {0, "(absent)", "", "", ""};
    return {select.column_int64(0), select.column_text(1), select.column_text(2), select.column_text(3),
            select.column_text(4)};
}

// Reads the errors as saved in the job row, so that a test can compare them with the errors in the
// returned result.
json stored_errors(Store& store, int64_t job_id) {
    auto select = store.db->prepare("SELECT errors FROM imports WHERE id = ?1");
    select.bind(1, job_id);
    // A JSON string, not an array, so a missing job cannot be mistaken for a job without errors,
    // which stores [].
    if (!select.step()) return "(no job)";
    return json::parse(select.column_text(0));
}

// Three complete hands with different IDs, separated by blank lines. Each call builds the same
// bytes, which the duplicate test relies on.
std::string three_hands() { return stars_fold_hand("101") + "\n\n" + stars_fold_hand("102") + "\n\n" + stars_fold_hand("103"); }

class ImportTransaction : public ::testing::Test {
protected:
    // Declared first because store opens a file inside it and has to be destroyed before it.
    TempDir dir;
    Store store{dir.file("hands.sqlite3"), nullptr, false};
};

TEST_F(ImportTransaction, ReimportingTheSameTextCountsDuplicatesInANewJob) {
    const auto first = store.import_text(three_hands(), "session.txt");
    EXPECT_EQ(first.imported, 3);
    EXPECT_EQ(first.duplicates, 0);
    EXPECT_EQ(first.invalid, 0) << first.errors.dump();
    EXPECT_EQ(first.pending, 0);
    // One step per written hand. The second import below writes none, so the revision is still 3
    // after it.
    EXPECT_EQ(store.revision, 3);
    EXPECT_EQ(first.source_provenance["resolved_adapter"], "pokerstars_english_draw");
    EXPECT_EQ(row_count(store, "SELECT COUNT(*) FROM hands WHERE status = 'complete'"), 3);
    // Two seats in each of the three hands make six roster rows; the knowledge and context tables
    // hold one row per hand.
    EXPECT_EQ(row_count(store, "SELECT COUNT(*) FROM hand_rosters"), 6);
    EXPECT_EQ(row_count(store, "SELECT COUNT(*) FROM hand_history_knowledge"), 3);
    EXPECT_EQ(row_count(store, "SELECT COUNT(*) FROM hand_game_context"), 3);

    // Same bytes under another filename. The hands become duplicates and the source row is shared,
    // so the first filename stays, but the import still gets a job of its own.
    const auto again = store.import_text(three_hands(), "renamed.txt");
    EXPECT_EQ(again.imported, 0);
    EXPECT_EQ(again.duplicates, 3);
    EXPECT_EQ(again.invalid, 0) << again.errors.dump();
    EXPECT_NE(again.job_id, first.job_id);
    EXPECT_EQ(store.revision, 3);
    EXPECT_EQ(row_count(store, "SELECT COUNT(*) FROM sources"), 1);
    EXPECT_EQ(row_count(store, "SELECT COUNT(*) FROM imports"), 2);
    EXPECT_EQ(*store.db->query_text("SELECT filename FROM sources"), "session.txt");
    auto job = store.db->prepare("SELECT imported, duplicates, pending, invalid, errors FROM imports WHERE id = ?1");
    job.bind(1, again.job_id);
    ASSERT_TRUE(job.step());
    EXPECT_EQ(job.column_int64(0), 0);
    EXPECT_EQ(job.column_int64(1), 3);
    EXPECT_EQ(job.column_text(4), "[]");
    EXPECT_EQ(row_count(store, "SELECT COUNT(*) FROM import_source_provenance"), 2);
    // Importing known text again through import_text is still a direct import; it is not recorded
    // as a retry of the earlier job.
    EXPECT_EQ(*store.db->query_text("SELECT group_concat(origin) FROM import_job_intents"), "direct,direct");
}

TEST_F(ImportTransaction, APendingHandIsUpgradedInPlaceByItsFullText) {
    const std::string full = stars_fold_hand("201");
    // Everything before the summary is kept, including the line that collects the pot, so the hand
    // parses but is not finished.
    const std::string cut = full.substr(0, full.find("*** SUMMARY ***"));
    const auto first = store.import_text(cut);
    EXPECT_EQ(first.imported, 1);
    // Pending is not an alternative to imported: the one written hand is counted in both.
    EXPECT_EQ(first.pending, 1) << first.errors.dump();
    const Row pending = hand_row(store, "201");
    EXPECT_EQ(pending.status, "pending");
    EXPECT_EQ(row_count(store, "SELECT COUNT(*) FROM hand_summaries"), 0);

    // The unfinished snapshot again, shorter still: an older state.
    const auto older = store.import_text(cut.substr(0, cut.find("p2 collected")));
    // The text differs from the stored snapshot, but it holds less of the hand, so it is counted
    // as a duplicate and the fuller pending version stays.
    EXPECT_EQ(older.duplicates, 1) << older.errors.dump();
    EXPECT_EQ(older.imported, 0);

    const auto upgraded = store.import_text(full);
    EXPECT_EQ(upgraded.imported, 1) << upgraded.errors.dump();
    EXPECT_EQ(upgraded.pending, 0);
    const Row complete = hand_row(store, "201");
    // The row is updated, not replaced, so anything that refers to the hand by row ID stays valid;
    // the digest changes with the content.
    EXPECT_EQ(complete.id, pending.id);
    EXPECT_EQ(complete.status, "complete");
    EXPECT_NE(complete.digest, pending.digest);
    EXPECT_EQ(row_count(store, "SELECT COUNT(*) FROM hands"), 1);
    EXPECT_EQ(row_count(store, "SELECT COUNT(*) FROM hand_summaries"), 1);
    // The pending write gives 1, the older snapshot adds nothing and the upgrade gives 2.
    EXPECT_EQ(store.revision, 2);

    // The cut text once more after completion: an unfinished version of a
    // complete hand is a duplicate without an error.
    const auto late = store.import_text(cut);
    EXPECT_EQ(late.duplicates, 1);
    EXPECT_TRUE(late.errors.empty()) << late.errors.dump();
    EXPECT_EQ(hand_row(store, "201").status, "complete");
}

TEST_F(ImportTransaction, ADifferentCompleteVersionIsRefusedAndTheStoredHandKept) {
    const std::string original = stars_fold_hand("301");
    ASSERT_EQ(store.import_text(original).imported, 1);
    std::string other = original;
    // Only the table name changes, and both quoted names are 7 characters long. Room and hand ID
    // stay equal, so this is a second complete version of the same hand.
    other.replace(other.find("'Alpha'"), 7, "'Bravo'");
    const auto refused = store.import_text(other);
    EXPECT_EQ(refused.imported, 0);
    EXPECT_EQ(refused.invalid, 1);
    const json expected = json::array(
        {{{"hand_id", "301"},
          {"message", "Conflicting completed hand: same room/id with different content. Existing record preserved."}}});
    // Dumping and parsing turns the errors into a plain json value, so the comparison does not
    // depend on the order of the keys.
    EXPECT_EQ(json::parse(refused.errors.dump()), expected);
    EXPECT_EQ(stored_errors(store, refused.job_id), expected);
    EXPECT_EQ(hand_row(store, "301").table_name, "Alpha");
    // The refused version leaves the revision at the value the first import gave it.
    EXPECT_EQ(store.revision, 1);
}

TEST_F(ImportTransaction, EmptyTextIsOneJobWithOneRejectedRecord) {
    // Whitespace alone holds no hand, yet the attempt is still recorded: one job, one source and
    // one error at index 0.
    const auto result = store.import_text("  \n ");
    EXPECT_EQ(result.invalid, 1);
    EXPECT_EQ(result.imported, 0);
    EXPECT_EQ(json::parse(result.errors.dump()),
              json::parse(R"([{"hand_id":null,"message":"No hand-history text supplied","index":0}])"));
    EXPECT_EQ(row_count(store, "SELECT COUNT(*) FROM imports"), 1);
    EXPECT_EQ(row_count(store, "SELECT COUNT(*) FROM sources"), 1);
    EXPECT_EQ(stored_errors(store, result.job_id)[0]["message"], "No hand-history text supplied");
    EXPECT_EQ(result.source_provenance["resolved_adapter"], "unrecognized");
}

TEST_F(ImportTransaction, CanonicalJsonInvalidAndUnknownRecordsAreCountedInOrder) {
    json good = qm::testing::replayable_hand("401");
    json bad = qm::testing::replayable_hand("402");
    bad["events"].back()["amount"] = 13;  // collects more than the pot
    json unknown = qm::testing::replayable_hand("403");
    unknown["variant"] = "no_such_game";
    // Positions matter for the index checks below: good is 0, bad is 1, unknown is 2 and the
    // number 7 is 3.
    const std::string text = json::array({good, bad, unknown, 7}).dump();
    const auto result = store.import_text(text, "hands.json");
    // The hand that fails validation is still written, with status invalid, so it counts as
    // imported and as invalid. That is why the two counters add up to 5 for four records.
    EXPECT_EQ(result.imported, 2);
    EXPECT_EQ(result.invalid, 3) << result.errors.dump();  // the invalid written hand and two refused records
    EXPECT_EQ(store.revision, 2);
    // A written invalid hand may produce more than one validation message, so the total is a lower
    // bound and the two refused records are looked up from the end.
    ASSERT_GE(result.errors.size(), 3u);
    // Validation messages of the written invalid hand carry no index.
    EXPECT_EQ(result.errors[0]["hand_id"], "402");
    EXPECT_FALSE(result.errors[0].contains("index"));
    const auto& last = result.errors.back();
    EXPECT_EQ(last["index"], 3);
    EXPECT_EQ(last["message"], "JSON hand must be an object");
    const auto& variant = result.errors[result.errors.size() - 2];
    EXPECT_EQ(variant["index"], 2);
    EXPECT_EQ(variant["hand_id"], "403");
    EXPECT_NE(variant["message"].get<std::string>().find("no_such_game"), std::string::npos) << variant.dump();
    EXPECT_EQ(hand_row(store, "402").status, "invalid");
    // An unknown variant is refused before anything is stored, unlike hand 402, which has a row
    // with status invalid.
    EXPECT_EQ(hand_row(store, "403").status, "(absent)");
    EXPECT_EQ(result.source_provenance["room_authority"], "canonical_record");
}

TEST_F(ImportTransaction, ARecordFailingInItsSavepointIsRolledBackAlone) {
    // A temporary trigger belongs to this connection and leaves the schema in the file alone.
    // RAISE(ABORT) undoes the failing statement but keeps the transaction open, so rows written
    // earlier for the same hand go away only if the record's savepoint is rolled back.
    store.db->exec(
        "CREATE TEMP TRIGGER refuse_roster BEFORE INSERT ON main.hand_rosters WHEN NEW.player = 'Boom' "
        "BEGIN SELECT RAISE(ABORT, 'roster refused'); END");
    std::string boom = qm::testing::replayable_hand("1102").dump();
    // Replaces the player's name wherever it is quoted, so the hand stays consistent. Searching
    // again from the same position ends, because the new text does not contain the old.
    for (size_t at = boom.find("\"Cy\""); at != std::string::npos; at = boom.find("\"Cy\"", at)) {
        boom.replace(at, 4, "\"Boom\"");
    }
    // The failing hand sits between two good ones, so the test also shows that the import goes on
    // after it.
    const std::string text = "[" + qm::testing::replayable_hand("1101").dump() + "," + boom + "," +
                             qm::testing::replayable_hand("1103").dump() + "]";
    const auto result = store.import_text(text);
    EXPECT_EQ(result.imported, 2);
    EXPECT_EQ(result.invalid, 1);
    ASSERT_EQ(result.errors.size(), 1u);
    EXPECT_EQ(result.errors[0]["hand_id"], "1102");
    EXPECT_EQ(result.errors[0]["index"], 1);
    EXPECT_NE(result.errors[0]["message"].get<std::string>().find("roster refused"), std::string::npos);
    // Two rows in each of the tables below, not three, show that no part of hand 1102 was left
    // behind.
    EXPECT_EQ(row_count(store, "SELECT COUNT(*) FROM hands"), 2);
    EXPECT_EQ(row_count(store, "SELECT COUNT(*) FROM hand_history_knowledge"), 2);
    EXPECT_EQ(row_count(store, "SELECT COUNT(*) FROM hand_game_context"), 2);
    EXPECT_EQ(row_count(store, "SELECT COUNT(*) FROM hands WHERE hand_id = '1102'"), 0);
    EXPECT_EQ(store.revision, 2);
}

TEST_F(ImportTransaction, AFailedImportLeavesNothingAndPutsTheRevisionBack) {
    // A successful import first gives the values the failure must return to: three hands, one job,
    // one source and revision 3.
    ASSERT_EQ(store.import_text(three_hands()).imported, 3);
    const std::string text = stars_fold_hand("1201") + "\n\n" + stars_fold_hand("1202");
    int calls = 0;
    qm::import_transaction::ApplyOptions options;
    options.check = [&calls] {
        // The first two calls pass and the third throws, which lands in the middle of the batch
        // and not before its first write.
        if (++calls == 3) throw std::runtime_error("interrupted");
    };
    EXPECT_EQ(qm::testing::error_text([&] {
                  // The callback opens the transaction itself and does not end it; the wrapper has
                  // to roll back when an exception leaves the callback and then pass the same
                  // exception on.
                  qm::import_transaction::run_import_transaction(store, [&] {
                      store.db->exec("BEGIN IMMEDIATE");
                      auto records = qm::parser::parse_text(text);
                      qm::import_transaction::apply_import_hands(store, records, text, "batch.txt",
                                                                 qm::import_sources::provenance_for(text, nullptr),
                                                                 options);
                  });
              }),
              "interrupted");
    EXPECT_EQ(calls, 3);  // the first hand was written before the failure
    // The first hand of the failed batch must not show in the revision, since its row is gone as
    // well.
    EXPECT_EQ(store.revision, 3);
    EXPECT_FALSE(store.db->in_transaction());
    EXPECT_EQ(row_count(store, "SELECT COUNT(*) FROM hands"), 3);
    EXPECT_EQ(row_count(store, "SELECT COUNT(*) FROM imports"), 1);
    EXPECT_EQ(row_count(store, "SELECT COUNT(*) FROM sources"), 1);
    EXPECT_EQ(row_count(store, "SELECT COUNT(*) FROM import_job_intents"), 1);
}

TEST_F(ImportTransaction, AStoredInvalidHandThatNowValidatesIsRewrittenInPlaceWithAnAudit) {
    const std::string text = stars_fold_hand("1301");
    ASSERT_EQ(store.import_text(text, "first.txt").imported, 1);
    const Row before = hand_row(store, "1301");
    // As if an older validator had refused it.
    store.db->exec("UPDATE hands SET status = 'invalid', filename = 'kept.txt'");
    // The same text for a complete hand would be a duplicate. Here the stored status is invalid,
    // so the hand is validated again and counted as imported.
    const auto result = store.import_text(text, "again.txt");
    EXPECT_EQ(result.imported, 1) << result.errors.dump();
    const Row after = hand_row(store, "1301");
    EXPECT_EQ(after.id, before.id);
    EXPECT_EQ(after.status, "complete");
    EXPECT_EQ(after.digest, before.digest);
    EXPECT_EQ(after.created_at, before.created_at);
    // Neither first.txt nor again.txt: the filename found in the row is kept, as are its ID and
    // creation time.
    EXPECT_EQ(*store.db->query_text("SELECT filename FROM hands"), "kept.txt");
    auto audit = store.db->prepare("SELECT hand_row_id, basis, before_status, after_status FROM validation_audits");
    ASSERT_TRUE(audit.step());
    EXPECT_EQ(audit.column_int64(0), before.id);
    EXPECT_EQ(audit.column_text(1),
              "explicit-identical-import-retry;job-" + std::to_string(result.job_id) + ";validation-6");
    EXPECT_EQ(audit.column_text(2), "invalid");
    EXPECT_EQ(audit.column_text(3), "complete");
    // A second step without a row shows that the rewrite left exactly one audit entry.
    EXPECT_FALSE(audit.step());
    audit.reset();
    // An invalid version of a stored hand never replaces it.
    std::string broken = text;
    // Both strings are 15 characters long. Collecting $0.90 instead of $0.10 no longer fits the
    // pot, so the new version fails validation.
    broken.replace(broken.find("collected $0.10"), 15, "collected $0.90");
    const auto refused = store.import_text(broken);
    EXPECT_EQ(refused.imported, 0);
    EXPECT_EQ(refused.invalid, 1);
    EXPECT_FALSE(refused.errors.empty());
    EXPECT_EQ(hand_row(store, "1301").digest, before.digest);
}

}  // namespace
