// Reviewed imports through the store: job binding, current inputs, receipts
// and links, stale tickets, retries and the fingerprint of stored texts.

#include <string>

#include <gtest/gtest.h>

#include "hud/hud_fixture.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/hands/canonical_identity.hpp"
#include "quill_mark/hud/hud_review.hpp"
#include "quill_mark/storage/ownership/hud_ownership.hpp"
#include "quill_mark/storage/ownership/hud_witness.hpp"
#include "quill_mark/storage/import/import_retries.hpp"
#include "quill_mark/store/store.hpp"
#include "support/error_text.hpp"
#include "support/shared_fixture.hpp"
#include "support/stars_hands.hpp"
#include "support/temp_dir.hpp"

using nlohmann::json;
using qm::store::Store;
using qm::testing::error_text;
namespace own = qm::hud_ownership;

namespace {

// Both an import and a direct job binding are expected to fail with this text, which is compared
// in full.
const std::string TICKET_STALE = "Ownership settings or reviewed input changed; refresh before trying again.";

// The first `n` hands of a real PokerStars history whose hero is "Hero".
std::optional<std::string> stars_hands(size_t n, size_t skip = 0) {
    const auto text = qm::testing::read_shared_fixture("pokerstars-draw/5-Carddraw-USD-0.10-0.20-200911.txt");
    // An absent fixture gives an empty result, which the callers turn into a skipped test.
    if (!text) return std::nullopt;
    std::vector<size_t> starts;
    // The first search accepts a match at the very start of the text, where no newline comes
    // before it; later searches ask for a newline first, so the name inside a line does not begin
    // a hand.
    for (size_t at = text->find("PokerStars"); at != std::string::npos; at = text->find("\nPokerStars", at + 1)) {
        // A match that begins with the newline is moved on by one: a newline at 500 means a hand
        // that starts at 501.
        starts.push_back(at == 0 ? 0 : (text->at(at) == '\n' ? at + 1 : at));
    }
    // A hand ends where the next begins, so one more start is needed than hands are taken:
    // stars_hands(3) needs 4 and stars_hands(1, 5) needs 7.
    if (starts.size() < skip + n + 1) return std::nullopt;
    return text->substr(starts[skip], starts[skip + n] - starts[skip]);
}

// Runs a Store on a temporary file and reaches its ownership data through ownership_read and
// ownership_write, as well as by direct queries on the same connection.
struct Reviewed : ::testing::Test {
    qm::testing::TempDir dir;
    Store store{dir.file("hands.sqlite3"), nullptr, false};

    int64_t count(const std::string& sql) { return store.db->query_int64(sql).value_or(-1); }
    // The number an ownership change takes as its base. Tests read it again before a later change
    // instead of reusing an earlier value, since another change may have come in between.
    int64_t policy() {
        return store.ownership_read([](auto& db, auto&) { return json(qm::hud_eligibility::policy_revision(db)); }).get<int64_t>();
    }
    // Registers a purpose for the exact bytes of the text and returns the ticket for that single
    // digest. The ticket fits this text alone, and resolving the same text again for another
    // purpose replaces it with a different one.
    json resolve(const std::string& text, const std::string& purpose) {
        const int64_t base = policy();
        return store.ownership_write([&](auto& db, const std::string& stamp, auto& check) {
            return own::resolve_input_sources(db, {qm::core::sha256_hex(text)}, purpose, base, stamp, check);
        })["tickets"][0]["hud_source"];
    }
    int64_t eligible() {
        // The default hand alias is h, so the query below must name the table `hands h` for the
        // predicate to apply.
        const auto predicate = qm::hud_eligibility::compile_predicate("PokerStars");
        return count("SELECT COUNT(*) FROM hands h WHERE h.room='PokerStars' AND " + predicate.sql);
    }
};

}  // namespace

TEST_F(Reviewed, TicketBindsTheJobAndWitnessesEveryAcceptedHandOnce) {
    const auto text = stars_hands(3);
    if (!text) GTEST_SKIP() << ::qm::testing::SHARED_FIXTURES_ABSENT;
    const json ticket = resolve(*text, "own_history");

    const auto first = store.import_text(*text, "three.txt", false, nullptr, nullptr, ticket);
    ASSERT_EQ(first.imported, 3) << first.to_json().dump();
    EXPECT_EQ(first.hud_ownership["state"], "current");
    EXPECT_EQ(first.hud_ownership["purpose_at_import"], "own_history");
    EXPECT_EQ(first.hud_ownership["witnesses_created"], 3);
    EXPECT_EQ(first.hud_ownership["accepted_records"], 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM hud_current_hand_inputs"), 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM hud_hand_eligibility_receipts WHERE basis='import'"), 3);

    // The same ticket is still current, so the repeat import is accepted although it stores no new
    // hand.
    const auto again = store.import_text(*text, "three.txt", false, nullptr, nullptr, ticket);
    EXPECT_EQ(again.duplicates, 3);
    EXPECT_EQ(again.hud_ownership["witnesses_created"], 0);
    EXPECT_EQ(again.hud_ownership["witness_count"], 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM hud_hand_eligibility_receipts"), 3);
    // Links are kept per job and hand, so two jobs over three hands give 6, while the receipts
    // above stay at 3.
    EXPECT_EQ(count("SELECT COUNT(*) FROM hud_import_hand_links"), 6);

    // Eligible once Hero is an enabled own account; disabling the review
    // withdraws every hand at once.
    EXPECT_EQ(eligible(), 0);
    // No hand is eligible yet although receipts exist, because Hero is not a saved account. The
    // null id below creates one.
    const int64_t base = policy();
    store.ownership_write([&](auto& db, const std::string& stamp, auto& check) {
        return own::save_account(db, {{"id", nullptr}, {"room", "PokerStars"}, {"player", "Hero"}, {"enabled", true}},
                                 0, base, stamp, check);
    });
    // Hero may have been dealt a hand without taking part, so the expected count is computed from
    // the stored facts instead of being assumed to be 3.
    const int64_t participated = count(
        "SELECT COUNT(*) FROM participant_facts WHERE player='Hero' AND hero=1 AND "
        "json_extract(data,'$.participated')=1");
    // Guards the next check, which would pass without proving anything if both sides were 0.
    EXPECT_GT(participated, 0);
    EXPECT_EQ(eligible(), participated);
    const json review = store.ownership_read([&](auto& db, auto&) {
        return own::review_by_target(db, "input", qm::core::sha256_hex(*text));
    });
    // The id and target come from the stored review, so this changes that review instead of
    // creating another.
    json record = {{"id", review["id"]}, {"kind", "input"}, {"target", review["target"]}, {"enabled", false},
                   {"purpose", "own_history"}};
    const int64_t now = policy();
    store.ownership_write([&](auto& db, const std::string& stamp, auto& check) {
        return own::save_source_review(db, record, 1, now, stamp, false, check);
    });
    // The receipts are still there, as the count of 3 further down shows: eligibility is worked
    // out when it is queried and not by deleting them.
    EXPECT_EQ(eligible(), 0);
    // Disabling saved a new version: the job's review moved on.
    EXPECT_EQ(qm::hud_witness::job_ownership(*store.db, first.job_id)["state"], "stale");

    // The import-time ticket is now stale: the whole import fails, no job row.
    const int64_t jobs = count("SELECT COUNT(*) FROM imports");
    EXPECT_THROW(store.import_text(*text, "three.txt", false, nullptr, nullptr, ticket),
                 qm::hud_eligibility::HudOwnershipConflict);
    EXPECT_EQ(count("SELECT COUNT(*) FROM imports"), jobs);
    const json audited = store.recovery_counts();
    EXPECT_EQ(audited["hud_hand_eligibility_receipts_count"], 3);
    EXPECT_NO_THROW(store.audit_hud_ownership());
}

TEST_F(Reviewed, AnotherTextsTicketIsStaleAndNoTicketRecordsUnknownPurpose) {
    const auto text = stars_hands(2);
    // Skipping five hands gives the sixth, which is not among the first two and so makes a text
    // with another digest.
    const auto other = stars_hands(1, 5);
    if (!text || !other) GTEST_SKIP() << ::qm::testing::SHARED_FIXTURES_ABSENT;
    const json ticket = resolve(*other, "own_history");
    // The mismatch is found for the submitted text as a whole, and none of its hands is stored.
    EXPECT_EQ(error_text([&] { store.import_text(*text, "two.txt", false, nullptr, nullptr, ticket); }), TICKET_STALE);
    EXPECT_EQ(count("SELECT COUNT(*) FROM imports"), 0);

    // Leaving out the ticket is allowed: the hands are stored and their inputs bound, but the
    // links carry no witness and no receipt is written, so these hands are not eligible.
    const auto plain = store.import_text(*text, "two.txt");
    EXPECT_EQ(plain.hud_ownership["purpose_at_import"], "unknown");
    EXPECT_EQ(plain.hud_ownership["state"], "current");
    EXPECT_EQ(plain.hud_ownership["witnesses_created"], 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM hud_import_hand_links WHERE witness_id IS NULL"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM hud_current_hand_inputs"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM hud_hand_eligibility_receipts"), 0);
}

TEST_F(Reviewed, ADuplicateWithOtherRawTextWitnessesTheStoredText) {
    const auto text = stars_hands(1);
    if (!text) GTEST_SKIP() << ::qm::testing::SHARED_FIXTURES_ABSENT;
    // Importing without a ticket leaves the stored hand without a receipt, so the second import
    // has one to create.
    ASSERT_EQ(store.import_text(*text, "one.txt").imported, 1);
    // The same hand with Windows line ends: another submitted text.
    std::string crlf;
    // The added carriage returns give the text another hash, yet it parses to the same hand and
    // therefore counts as a duplicate.
    for (char c : *text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    // The ticket has to be resolved for the text that is submitted, not for the one already
    // stored.
    const json ticket = resolve(crlf, "own_history");
    const auto duplicate = store.import_text(crlf, "one.txt", false, nullptr, nullptr, ticket);
    ASSERT_EQ(duplicate.duplicates, 1) << duplicate.to_json().dump();
    EXPECT_EQ(duplicate.hud_ownership["witnesses_created"], 1);
    // The first text is the one kept. The input and the receipt must carry its hash, because
    // eligibility is tied to the raw text in the hand row and the submitted hash would not match
    // it.
    const std::string stored_raw = store.db->query_text("SELECT raw_text FROM hands").value_or("");
    EXPECT_EQ(store.db->query_text("SELECT raw_sha256 FROM hud_current_hand_inputs"), qm::core::sha256_hex(stored_raw));
    EXPECT_EQ(store.db->query_text("SELECT retained_raw_sha256 FROM hud_hand_eligibility_receipts"),
              qm::core::sha256_hex(stored_raw));
    auto link = store.db->prepare(
        "SELECT submitted_record_sha256, retained_raw_sha256 FROM hud_import_hand_links WHERE job_id=?1");
    link.bind(1, duplicate.job_id);
    ASSERT_TRUE(link.step());
    // The link records both sides: what this job submitted and what the database kept. They differ
    // here because of the line ends.
    EXPECT_NE(link.column_text(0), link.column_text(1));
    EXPECT_EQ(link.column_text(1), qm::core::sha256_hex(stored_raw));
}

TEST_F(Reviewed, RetriesCarryTheCurrentTicketOnly) {
    const auto text = stars_hands(2);
    if (!text) GTEST_SKIP() << ::qm::testing::SHARED_FIXTURES_ABSENT;
    const json ticket = resolve(*text, "own_history");
    const auto job = store.import_text(*text, "two.txt", false, nullptr, nullptr, ticket).job_id;
    const auto before = qm::hud_witness::retry_source(*store.db, job, nullptr);
    EXPECT_EQ(before.hud_source, ticket);

    // The same text under another purpose gets a new ticket. The old job keeps its row, but
    // looking up its retry source now gives the new ticket and a different token state.
    const json moved = resolve(*text, "reference");
    const auto after = qm::hud_witness::retry_source(*store.db, job, nullptr);
    EXPECT_EQ(after.hud_source, moved);
    EXPECT_NE(after.token_state, before.token_state);

    // A retry job bound with the import-time ticket is stale; the current one binds.
    auto& db = *store.db;
    const std::string digest = qm::core::sha256_hex(*text);
    // Writes the rows of a retry job, namely the import, its provenance and the retry intent,
    // before binding the ticket to it. The transaction is rolled back on success too, as the tests
    // need just the returned JSON or the error.
    const auto retry_job = [&](const json& with) {
        db.exec("BEGIN");
        try {
            db.exec("INSERT INTO imports(filename, created_at, imported, duplicates, pending, invalid, errors) "
                    "VALUES ('two.txt', 't', 0, 0, 0, 0, '[]')");
            // Read before the next INSERT, since any later insert on this connection could replace
            // the last row id.
            const int64_t id = db.last_insert_rowid();
            // The retry reuses the provenance of the job it repeats instead of building its own.
            auto provenance = db.prepare(
                "INSERT INTO import_source_provenance(job_id, source_digest, data) "
                "SELECT ?1, source_digest, data FROM import_source_provenance WHERE job_id=?2");
            provenance.bind(1, id).bind(2, job).run();
            qm::import_retries::record_intent(db, id, digest, static_cast<int64_t>(text->size()), false, false, job);
            const json bound = qm::hud_witness::bind_import_job(db, id, digest, with, "2026-01-01T00:00:00Z", nullptr,
                                                                job, {}, nullptr);
            db.exec("ROLLBACK");
            return bound;
        } catch (...) {
            // The first call below is meant to fail. Without this rollback its transaction would
            // stay open and the BEGIN of the second call would fail; the rethrow lets error_text
            // see the message.
            db.exec("ROLLBACK");
            throw;
        }
    };
    EXPECT_EQ(error_text([&] { retry_job(ticket); }), TICKET_STALE);
    EXPECT_EQ(retry_job(moved)["purpose_at_import"], "reference");
}

TEST(Fingerprints, HashStoredBytesInPiecesAcrossMultibyteBoundaries) {
    qm::testing::HudStorage s;
    // A two-byte character straddles the first 65536-byte piece.
    std::string raw(65535, 'a');
    // The 65535 letters fill offsets 0 to 65534, so the first byte of the character is the last of
    // piece one and its second byte opens piece two.
    raw += "\xc3\xa9";
    raw += std::string(9000, 'b');
    const int64_t row = qm::testing::write_stored_hand(s.db, qm::testing::three_player_hand("71"), "complete", raw);
    int checks = 0;
    const auto print = qm::hud_witness::fingerprint(s.db, row, nullptr, [&] { ++checks; });
    // Agreement with the hash of the whole string shows that no byte is lost, repeated or altered
    // at the boundary.
    EXPECT_EQ(print.raw_sha256, qm::core::sha256_hex(raw));
    EXPECT_GE(checks, 4);  // two pieces of the raw text, one of the canonical, each column's end

    // The raw text is 65535 + 2 + 9000 = 74537 bytes, more than this budget allows. The null
    // pointer used elsewhere in this test sets no limit.
    int64_t budget = 65536;
    EXPECT_EQ(error_text([&] { qm::hud_witness::fingerprint(s.db, row, &budget, {}); }), qm::hud_witness::OVER_BUDGET);
    // The table holds a single hand, so the next row id does not exist.
    EXPECT_EQ(error_text([&] { qm::hud_witness::fingerprint(s.db, row + 1, nullptr, {}); }),
              qm::hud_witness::HAND_GONE);
    // A trailing space leaves the JSON value unchanged, but the digest covers the stored bytes, so
    // the altered record is refused.
    s.db.exec("UPDATE hands SET canonical=canonical||' '");
    EXPECT_EQ(error_text([&] { qm::hud_witness::fingerprint(s.db, row, nullptr, {}); }),
              "Retained canonical bytes do not match their digest");
}

TEST_F(Reviewed, StoreWritesRefuseAnOpenTransactionAndADisabledReviewStillBinds) {
    // The refusal is on the store's own connection. The transaction has to be rolled back before
    // the rest of the test can use the store.
    store.db->exec("BEGIN");
    EXPECT_EQ(error_text([&] {
                  store.ownership_write([](auto&, const std::string&, auto&) { return json::object(); });
              }),
              "Finish the current database transaction before changing ownership settings");
    store.db->exec("ROLLBACK");

    const auto text = stars_hands(1);
    if (!text) GTEST_SKIP() << ::qm::testing::SHARED_FIXTURES_ABSENT;
    // The returned ticket is not needed; the call is made for the review it creates.
    resolve(*text, "own_history");
    const json review = store.ownership_read(
        [&](auto& db, auto&) { return own::review_by_target(db, "input", qm::core::sha256_hex(*text)); });
    const json record = {{"id", review["id"]}, {"kind", "input"}, {"target", review["target"]}, {"enabled", false},
                         {"purpose", "own_history"}};
    const int64_t base = policy();
    const json saved = store.ownership_write([&](auto& db, const std::string& stamp, auto& check) {
        return own::save_source_review(db, record, 1, base, stamp, false, check);
    });
    // The ticket comes from the save itself and so matches the disabled version. One obtained
    // before the save would be stale.
    const auto result = store.import_text(*text, "one.txt", false, nullptr, nullptr, saved["ticket"]);
    EXPECT_EQ(result.hud_ownership["state"], "disabled");
    // A receipt is written even though the review is disabled; the predicate separately requires
    // an enabled review before the hand is eligible.
    EXPECT_EQ(result.hud_ownership["witnesses_created"], 1);
}

TEST_F(Reviewed, AcceptedHandsBindOnlyTheRetainedTextOfAnAcceptedHand) {
    const auto result = store.import_text(qm::testing::stars_fold_hand("8001"), "one.txt");
    ASSERT_EQ(result.imported, 1) << result.to_json().dump();
    const int64_t row = count("SELECT id FROM hands");
    // Bound from the stored canonical text, so the hand and its digest match the row exactly in
    // the accepted case.
    const json hand = qm::core::parse_strict_json(store.db->query_text("SELECT canonical FROM hands").value_or(""));
    const std::string digest = store.db->query_text("SELECT digest FROM hands").value_or("");
    json other = hand;
    // One changed field makes a different hand. It is passed with its own correct digest below, so
    // the refusal comes from the mismatch with the stored record and not from a wrong digest.
    other["table_name"] = "Another table";
    // Sets the status, tries to record the hand and then undoes both, so the calls below can share
    // one job, one ordinal and one row. error_text catches the exception, which lets the ROLLBACK
    // run after a refusal too.
    const auto record = [&](const json& bound, const std::string& bound_digest, const std::string& status) {
        store.db->exec("BEGIN");
        auto update = store.db->prepare("UPDATE hands SET status=?1 WHERE id=?2");
        update.bind(1, status).bind(2, row).run();
        const std::string message = error_text([&] {
            qm::hud_witness::record_import_hand(*store.db, result.job_id, 1, row, bound, bound_digest, "raw",
                                                "2026-01-01T00:00:00+00:00", {}, std::nullopt, false);
        });
        store.db->exec("ROLLBACK");
        return message;
    };
    // The matching, complete hand passes first, so the two refusals below can be put down to the
    // one thing that each changes.
    EXPECT_EQ(record(hand, digest, "complete"), "(no error)");
    EXPECT_EQ(record(other, qm::canonical_identity::hand_digest(other), "complete"),
              "Accepted hand must use the retained literal canonical record");
    // The record and digest match here; the status alone causes the refusal.
    EXPECT_EQ(record(hand, digest, "invalid"), "Only a matching accepted valid hand can record source eligibility");
}
