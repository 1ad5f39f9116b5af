// Retrying a stored import job and listing the recent jobs.

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/storage/import/import_provenance.hpp"
#include "quill_mark/storage/import/import_retries.hpp"
#include "quill_mark/store/store.hpp"
#include "storage/hand_fixture.hpp"
#include "support/error_text.hpp"
#include "support/row_count.hpp"
#include "support/temp_dir.hpp"

using nlohmann::json;
using qm::import_retries::job_retry;
using qm::store::Store;
using qm::testing::error_text;
using qm::testing::TempDir;

namespace {

using qm::testing::row_count;

// GoogleTest builds a new fixture object for each test, so a test starts on its own empty database
// and the job and row counts below depend on that test alone.
class ImportRetries : public ::testing::Test {
protected:
    // Must stay above store: the database path comes from dir, and members are destroyed in
    // reverse order, so the store goes first and its directory after it.
    TempDir dir;
    Store store{dir.file("hands.sqlite3"), nullptr, false};

    // A job with one written hand and one rejected record.
    int64_t rejected_job() {
        // Index 0 is an acceptable hand and index 1 is a bare string. The string gives the job its
        // one rejected record, which is what makes it eligible for a retry.
        const std::string text = json::array({qm::testing::replayable_hand("801"), "not a hand"}).dump();
        const auto result = store.import_text(text, "mixed.json");
        EXPECT_EQ(result.invalid, 1);
        return result.job_id;
    }
};

TEST_F(ImportRetries, ARetryImportsTheStoredSourceAsANewJob) {
    const int64_t job = rejected_job();
    const json capability = job_retry(*store.db, job);
    ASSERT_EQ(capability["retry"]["allowed"], true) << capability.dump();
    EXPECT_TRUE(capability["retry"]["reason"].is_null());
    EXPECT_TRUE(capability["retry_of_job_id"].is_null());
    EXPECT_EQ(capability["hud_ownership"]["state"], "current");
    EXPECT_EQ(capability["hud_ownership"]["purpose_at_import"], "unknown");
    const std::string token = capability["retry"]["token"];
    // The token is a function of the stored metadata alone.
    EXPECT_EQ(job_retry(*store.db, job)["retry"]["token"], token);

    // The retry runs the same stored text again: the hand is already there and counts as a
    // duplicate, the string is rejected a second time, and the existing source row is reused
    // instead of a second one being added.
    const auto retried = store.retry_import(job, token);
    EXPECT_EQ(retried.retry_of_job_id, job);
    EXPECT_EQ(retried.to_json()["retry_of_job_id"], job);
    EXPECT_EQ(retried.duplicates, 1);
    EXPECT_EQ(retried.invalid, 1);
    EXPECT_EQ(row_count(store, "SELECT COUNT(*) FROM sources"), 1);
    auto intent = store.db->prepare("SELECT origin, retry_of FROM import_job_intents WHERE job_id = ?1");
    intent.bind(1, retried.job_id);
    ASSERT_TRUE(intent.step());
    EXPECT_EQ(intent.column_text(0), "retry");
    EXPECT_EQ(intent.column_int64(1), job);
    // The statement has stepped onto its row and not past it, so it still holds a read open; the
    // reset ends that before the connection is used again.
    intent.reset();

    // The retry job can itself be retried, and names its parent.
    const json again = job_retry(*store.db, retried.job_id);
    EXPECT_EQ(again["retry"]["allowed"], true);
    EXPECT_EQ(again["retry_of_job_id"], job);
}

TEST_F(ImportRetries, AStaleTokenConflictsAndChangesNothing) {
    const int64_t job = rejected_job();
    const std::string token = job_retry(*store.db, job)["retry"]["token"];
    // Just the errors column changes, while the job keeps its rejected count. That is enough to
    // make the token stale, so the token must cover the stored errors too.
    store.db->exec("UPDATE imports SET errors = '[]' WHERE id = " + std::to_string(job));
    const int64_t revision = store.revision;
    EXPECT_THROW(store.retry_import(job, token), qm::import_retries::ImportRetryConflict);
    EXPECT_EQ(error_text([&] { store.retry_import(job, token); }),
              "The retry preview changed; refresh the import jobs and try again.");
    // The single row is the original job. Together with the unchanged revision and the closed
    // transaction it shows that both refused calls above left no new job behind.
    EXPECT_EQ(row_count(store, "SELECT COUNT(*) FROM imports"), 1);
    EXPECT_EQ(store.revision, revision);
    EXPECT_FALSE(store.db->in_transaction());
}

TEST_F(ImportRetries, RefusalsAreReportedAsReasons) {
    // One good hand and no rejected record: the job exists and is complete, yet there is nothing
    // in it to retry.
    const auto clean = store.import_text(qm::testing::replayable_hand("901").dump());
    const json nothing = job_retry(*store.db, clean.job_id);
    EXPECT_EQ(nothing["retry"],
              json::parse(R"({"version":1,"allowed":false,"token":null,
                  "reason":"Only an import job with rejected records can be retried."})"));
    // An ID that is well formed but has no row comes back as a reason in the result, whereas 0 is
    // not a valid ID and throws.
    EXPECT_EQ(job_retry(*store.db, 99)["retry"]["reason"], "Import job was not found.");
    EXPECT_EQ(error_text([&] { job_retry(*store.db, 0); }), "Choose a valid import job ID");

    const int64_t job = rejected_job();
    // Without its intent row the job looks like one stored before such rows were kept, although
    // its rejected record is still there.
    store.db->exec("DELETE FROM import_job_intents WHERE job_id = " + std::to_string(job));
    EXPECT_EQ(job_retry(*store.db, job)["retry"]["reason"],
              "Retry is unavailable for this older job; import the original history file again.");
    // Sixty-four lowercase letters have the shape of a token, so the call gets as far as the job's
    // own refusal reason.
    EXPECT_EQ(error_text([&] { store.retry_import(job, std::string(64, 'a')); }),
              "Retry is unavailable for this older job; import the original history file again.");
    // The shape of the token is checked before the job: this job cannot be retried either, yet the
    // message is about the token.
    EXPECT_EQ(error_text([&] { store.retry_import(job, "ABC"); }), "Provide the current retry token");

    // A source whose bytes no longer match its digest is never re-imported.
    const int64_t tampered = rejected_job();
    const std::string token = job_retry(*store.db, tampered)["retry"]["token"];
    // One added space changes the bytes but not the stored digest. The token was taken beforehand,
    // so the call presents a token that was current before the damage.
    store.db->exec("UPDATE sources SET raw_text = raw_text || ' '");
    EXPECT_EQ(error_text([&] { store.retry_import(tampered, token); }),
              "Stored retry metadata is invalid or unavailable; the original job is preserved.");
}

TEST_F(ImportRetries, RecentJobsListNewestFirstWithProvenanceOrItsError) {
    // Ten accepted jobs and then one with a rejected record make eleven, more than the eight the
    // list returns. The newest is therefore at 0 and the one seven IDs earlier at 7.
    for (int i = 0; i < 10; ++i) store.import_text(qm::testing::replayable_hand(std::to_string(1000 + i)).dump());
    const int64_t rejected = rejected_job();
    json jobs = qm::import_provenance::read_recent_jobs(*store.db);
    ASSERT_EQ(jobs.size(), 8u);
    EXPECT_EQ(jobs[0]["id"], rejected);
    EXPECT_EQ(jobs[0]["invalid"], 1);
    EXPECT_EQ(jobs[0]["errors"][0]["index"], 1);
    EXPECT_EQ(jobs[0]["source_provenance"]["resolved_adapter"], "canonical_json");
    EXPECT_EQ(jobs[0]["retry"]["allowed"], true);
    EXPECT_EQ(jobs[1]["retry"]["allowed"], false);
    EXPECT_EQ(jobs[7]["id"], rejected - 7);

    store.db->exec("PRAGMA foreign_keys = OFF");
    // Upper case still spells the same hexadecimal value, but it is not the stored form the reader
    // accepts, so the provenance of this one job becomes invalid.
    store.db->exec("UPDATE import_source_provenance SET source_digest = upper(source_digest) WHERE job_id = " +
                   std::to_string(rejected));
    store.db->exec("PRAGMA foreign_keys = ON");
    jobs = qm::import_provenance::read_recent_jobs(*store.db);
    // Damage to the provenance costs the job just that part: its other fields are still listed,
    // and the neighbouring job carries no error.
    EXPECT_TRUE(jobs[0]["source_provenance"].is_null());
    EXPECT_EQ(jobs[0]["source_provenance_error"],
              "Stored source provenance is invalid or unavailable; the import job is preserved.");
    EXPECT_EQ(jobs[0]["filename"], "mixed.json");
    EXPECT_FALSE(jobs[1].contains("source_provenance_error"));
}

}  // namespace
