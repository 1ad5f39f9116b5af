// Stored-hand review: preview, token-bound apply, audit and row counts.

#include <string>

#include <gtest/gtest.h>

#include "hud/hud_fixture.hpp"
#include "quill_mark/core/hashing.hpp"
#include "quill_mark/storage/ownership/hud_ownership.hpp"
#include "quill_mark/hud/hud_review.hpp"
#include "quill_mark/storage/ownership/hud_witness.hpp"
#include "quill_mark/storage/import/import_provenance.hpp"
#include "quill_mark/storage/import/import_retries.hpp"
#include "quill_mark/storage/import/manual_imports.hpp"
#include "support/error_text.hpp"

using nlohmann::json;
using qm::testing::error_text;
namespace review = qm::hud_review;

namespace {

// The fixed timestamp passed to each storage call that takes one here, so no result depends on the
// clock.
const std::string STAMP = "2026-01-01T00:00:00Z";
const std::string REVIEW_STALE = "Ownership settings or reviewed input changed; refresh before trying again.";

// Three stored hands plus one enabled own account, Ann on PokerStars. `rows` keeps the row IDs in
// insertion order, and the tests rely on that order when they build forward and backward batches.
struct Stored : qm::testing::HudStorage {
    std::vector<int64_t> rows;

    Stored() {
        // The import metadata the audit compares job bindings with.
        db.exec("BEGIN");
        qm::import_provenance::install_provenance(db);
        qm::import_retries::install_schema(db);
        // The audit also checks the manual uploads' job bindings.
        qm::manual_imports::install_schema(db, 0);
        db.exec("COMMIT");
        // The hand IDs run "10", "11", "12", so hands the tests add later under "90" and "91" do
        // not collide with them.
        for (int i = 0; i < 3; ++i) rows.push_back(add(qm::testing::three_player_hand(std::to_string(10 + i))));
        db.exec("BEGIN");
        // Without this enrolment no seat would match an own account, and an own_history review
        // could not make any of the three hands eligible.
        qm::hud_ownership::save_account(
            db, {{"id", nullptr}, {"room", "PokerStars"}, {"player", "Ann"}, {"enabled", true}}, 0, 0, STAMP);
        db.exec("COMMIT");
    }
    int64_t policy() { return qm::hud_eligibility::policy_revision(db); }
    // Runs the apply as one write transaction. The policy revision is read after BEGIN IMMEDIATE
    // has taken the write lock, so it cannot move before apply_review uses it. A failure is rolled
    // back and rethrown, which lets a test check both the message and that nothing was kept.
    json apply(const json& ids, const std::string& purpose, const json& token) {
        db.exec("BEGIN IMMEDIATE");
        try {
            json out = review::apply_review(db, ids, purpose, token, policy(), STAMP);
            db.exec("COMMIT");
            return out;
        } catch (...) {
            db.exec("ROLLBACK");
            throw;
        }
    }
    // Takes the token from a preview made immediately before the apply, so nothing changes in
    // between and the token still matches.
    json preview_and_apply(const json& ids, const std::string& purpose) {
        return apply(ids, purpose, review::preview_review(db, ids, purpose)["preview_token"]);
    }
    // A receipt on a fresh enabled review at `version`.
    void foreign_receipt(int64_t row, const std::string& purpose = "reference", int64_t version = 1) {
        // A random ID for each call gives every receipt its own review row, so the helper can run
        // many times on one hand.
        const std::string id = qm::core::random_hex(32);
        // The values are positional and must follow the table's column order: kind 'input' comes
        // second, and the 1 before the version marks the review as enabled.
        db.exec("INSERT INTO hud_source_reviews VALUES ('" + id + "', 'input', '" + qm::core::random_hex(64) +
                "', '" + purpose + "', 1, " + std::to_string(version) + ", 't', 't')");
        // The fingerprint is taken from the hand as stored now, and the receipt is then written
        // for that print under the review and version just inserted.
        const auto print = qm::hud_witness::fingerprint(db, row, nullptr, {});
        db.exec("BEGIN");
        qm::hud_witness::witness(db, print, id, version, purpose, "import", STAMP);
        db.exec("COMMIT");
    }
};

}  // namespace

TEST(OwnershipReview, ApplyWitnessesWhatWasPreviewedAndRepeatingChangesNothing) {
    Stored s;
    const json ids = s.rows;
    const json before = review::preview_review(s.db, ids, "own_history");
    // All three hands are selected. None counts yet, but each would after the review, because Ann
    // is enrolled and sits in all of them.
    EXPECT_EQ(before["summary"]["selected"], 3);
    EXPECT_EQ(before["summary"]["currently_eligible"], 0);
    EXPECT_EQ(before["summary"]["eligible_after_review"], 3);
    EXPECT_EQ(before["records"][0]["eligibility"]["reason"], "Reviewed own-history source available");
    // Read after the preview and before the apply, so the later comparison measures the apply
    // alone.
    const int64_t context = s.revision();

    const json applied = s.apply(ids, "own_history", before["preview_token"]);
    EXPECT_EQ(applied["applied"], 3);
    EXPECT_EQ(applied["witnesses_created"], 3);
    EXPECT_EQ(applied["policy_revision"], 2);
    EXPECT_EQ(applied["source"]["kind"], "stored_batch");
    EXPECT_EQ(applied["summary"]["currently_eligible"], 3);
    // The context revision moves once for the whole batch, not once for each of the three hands.
    EXPECT_EQ(s.revision(), context + 1);
    // The compiled predicate refers to the hands table by an alias, so the query around it has to
    // name it `h`.
    const auto predicate = qm::hud_eligibility::compile_predicate("PokerStars");
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM hands h WHERE " + predicate.sql), 3);

    // The second round uses a fresh preview. The receipts already exist, so none is created and
    // both revisions stay where the first apply left them.
    const json again = s.preview_and_apply(ids, "own_history");
    EXPECT_EQ(again["witnesses_created"], 0);
    EXPECT_EQ(again["policy_revision"], 2);
    EXPECT_EQ(s.revision(), context + 1);

    // Replacing the purpose withdraws the batch's own-history receipts.
    const json reference = s.preview_and_apply(ids, "reference");
    // The same batch under another purpose becomes version 2 of its source instead of a second
    // source.
    EXPECT_EQ(reference["source"]["version"], 2);
    EXPECT_EQ(reference["summary"]["currently_eligible"], 0);
    EXPECT_NO_THROW(review::audit_metadata(s.db));
}

TEST(OwnershipReview, TheTokenBindsOrderAndEveryChangeBetweenPreviewAndApply) {
    Stored s;
    const json forward = s.rows;
    const json backward = {s.rows[2], s.rows[1], s.rows[0]};
    const json token = review::preview_review(s.db, forward, "own_history")["preview_token"];
    // The token covers the order of the IDs as well as the set: the same three rows reversed give
    // another token, as does the same order under another purpose.
    EXPECT_NE(review::preview_review(s.db, backward, "own_history")["preview_token"], token);
    EXPECT_NE(review::preview_review(s.db, forward, "reference")["preview_token"], token);

    // A reviewed import touching a selected hand in between.
    s.foreign_receipt(s.rows[1]);
    // Read after the foreign receipt, so the comparison below shows only whether the refused apply
    // moved the policy.
    const int64_t policy = s.policy();
    EXPECT_EQ(error_text([&] { s.apply(forward, "own_history", token); }), REVIEW_STALE);
    EXPECT_EQ(s.policy(), policy);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM hud_source_reviews WHERE kind='stored_batch'"), 0);
    // A malformed token is refused with its own message. A token of the right length that does not
    // match gets the stale message instead.
    EXPECT_EQ(error_text([&] { s.apply(forward, "own_history", "x"); }),
              "Provide the current reviewed-history preview token");
    EXPECT_EQ(error_text([&] { s.apply(forward, "own_history", std::string(64, '0')); }), REVIEW_STALE);
}

TEST(OwnershipReview, EligibilityByRoomAndEnrolment) {
    Stored s;
    const int64_t club = s.add(qm::testing::other_room_hand("90"));
    // Renaming Ann to Zoe leaves a hand in which no seat belongs to an enrolled account, so a
    // review cannot make it eligible.
    const int64_t stranger = s.add(qm::testing::renamed(qm::testing::three_player_hand("91"), "Ann", "Zoe"));
    const json preview = review::preview_review(s.db, {club, stranger}, "own_history");
    const json& open = preview["records"][0]["eligibility"];
    EXPECT_EQ(open["policy"], "completed_imported_hands_v1");
    EXPECT_EQ(open["current"], true);
    EXPECT_EQ(open["after"], true);
    EXPECT_EQ(open["reason"], "Existing room eligibility policy remains unchanged");
    const json& unknown = preview["records"][1]["eligibility"];
    EXPECT_EQ(unknown["after"], false);
    EXPECT_EQ(unknown["reason"], "No enrolled exact participating own account");

    // The braces around a single value build a one-element array, so these cases test the ID
    // inside it. The last ID lies beyond every stored row, and `true` must not pass as the number
    // 1.
    const std::vector<std::pair<json, std::string>> refusals = {
        {json::array(), "Choose 1..500 retained hand IDs"},
        {json{0}, "Invalid hand ID"},
        {json{true}, "Invalid hand ID"},
        {json{club, club}, "Retained hand IDs must be unique"},
        {json{club + 100}, "A selected retained hand is no longer available"},
    };
    for (const auto& [ids, message] : refusals) {
        EXPECT_EQ(error_text([&] { review::preview_review(s.db, ids, "own_history"); }), message) << ids;
    }
    EXPECT_EQ(error_text([&] { review::preview_review(s.db, {club}, "mine"); }), "Invalid source purpose");
}

TEST(OwnershipReview, ListsTheTwentyNewestReceipts) {
    Stored s;
    // One receipt more than the list holds: the total reads 21, the list stops at 20, and the
    // truncated flag is set.
    for (int i = 0; i < 21; ++i) s.foreign_receipt(s.rows[0]);
    const json record = review::preview_review(s.db, {s.rows[0]}, "own_history")["records"][0];
    EXPECT_EQ(record["witness_total"], 21);
    EXPECT_EQ(record["witnesses_truncated"], true);
    ASSERT_EQ(record["witnesses"].size(), 20u);
    // Receipts are listed by descending ID, so the first entry is the newest and the oldest of the
    // 21 is the one left out.
    EXPECT_GT(record["witnesses"][0]["id"], record["witnesses"][19]["id"]);
    EXPECT_EQ(record["witnesses"][0]["current"], false);  // no current input bound yet
    EXPECT_EQ(record["witness_revision"], 21);
}

// A receipt names the review version it was made under. Version 1 under a review now at 3 is
// ordinary history, while version 2 under a review at 1 claims a version the review has not
// reached.
TEST(OwnershipAudit, OlderReviewVersionsPassNewerOnesFail) {
    Stored s;
    s.preview_and_apply(s.rows, "own_history");
    s.foreign_receipt(s.rows[0], "own_history", 1);
    s.db.exec("UPDATE hud_source_reviews SET version=3 WHERE kind='input'");
    EXPECT_NO_THROW(review::audit_metadata(s.db));
    // Puts the review back to 1 before the receipt is raised to 2, so the receipt alone is ahead
    // of its review.
    s.db.exec("UPDATE hud_source_reviews SET version=1 WHERE kind='input'");
    s.db.exec("UPDATE hud_hand_eligibility_receipts SET source_review_version=2 WHERE basis='import'");
    EXPECT_EQ(error_text([&] { review::audit_metadata(s.db); }), qm::hud_eligibility::STORAGE_ERROR);

    // The counts are read even though the audit has just failed. Four receipts are the batch's
    // three plus the foreign one, while the current inputs stay at one for each of the three
    // hands.
    const json counts = review::ownership_counts(s.db);
    EXPECT_EQ(counts.size(), 8u);
    EXPECT_EQ(counts["hud_hand_eligibility_receipts_count"], 4);
    EXPECT_EQ(counts["hud_current_hand_inputs_count"], 3);
    EXPECT_EQ(counts["hud_own_accounts_count"], 1);
}
