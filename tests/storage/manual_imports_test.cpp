// Resumable manual uploads on real SQLite files: sessions and chunks, the
// seal and preflight quanta, start and control, integrity failures and
// stale leases. Every refusal is checked to leave the stored rows as they
// were.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/storage/ownership/hud_eligibility.hpp"
#include "quill_mark/storage/ownership/hud_ownership.hpp"
#include "quill_mark/storage/import/import_retries.hpp"
#include "quill_mark/storage/import/manual_imports.hpp"
#include "quill_mark/store/store.hpp"
#include "tests/support/stars_hands.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using nlohmann::json;
using qm::store::Store;
namespace mi = qm::manual_imports;

// The source selection given to preflight. A later start has to present the same selection, or it
// is refused as changed.
const json STARS = {{"schema_version", 1}, {"format", "pokerstars_english_draw"}, {"format_version", 1},
                    {"room", "PokerStars"}};
// Differs from STARS in its format alone and is used to offer start a selection the preflight was
// not made with.
const json CANONICAL = {{"schema_version", 1}, {"format", "canonical_json"}, {"format_version", 1},
                        {"room", "PokerStars"}};

// Builds a 32-character session ID from one character. The tests pass hexadecimal digits, and the
// same helper also stands in for a foreign epoch.
std::string sid(char c) { return std::string(32, c); }

// Ends after the last hand without an extra line break, and joins the second and third hands
// directly, yet the file is still framed as three records.
std::string three_hand_file() {
    return qm::testing::stars_fold_hand("11") + "\n" + qm::testing::stars_fold_hand("12") +
           qm::testing::stars_fold_hand("13");
}

// What a refusal must leave as it was.
std::string snapshot(Store& store) {
    // Covers each session's revisions and whole data document, the number and total length of the
    // chunks and the number of ranges. COALESCE is needed because group_concat and SUM give NULL
    // over no rows, and joining NULL to text would make the whole result NULL.
    return store.db
               ->query_text(
                   "SELECT COALESCE((SELECT group_concat(id || revision || ':' || progress_revision || data, '|') "
                   "FROM manual_import_sessions), '') || (SELECT COUNT(*) || ':' || COALESCE(SUM(length(data)), 0) "
                   "FROM manual_import_chunks) || ':' || (SELECT COUNT(*) FROM manual_import_ranges)")
        .value_or("");
}

// Returns the message of the expected error type. An exception of another type passes through and
// fails the test, so naming the type in the call is part of the check.
template <class Error = qm::core::ValueError>
std::string refusal(const std::function<void()>& call) {
    try {
        call();
    } catch (const Error& error) {
        return error.what();
    }
    // Equal to none of the messages the tests compare with, so a call that wrongly succeeds shows
    // up as a plain text difference.
    return "<no refusal>";
}

// One database per test, plus the steps the tests share: upload through to the seal request,
// running the worker, and the preflight after it. The store is held by pointer because some tests
// close it and open another on the same or a different file.
struct ManualImports : ::testing::Test {
    qm::testing::TempDir dir;
    std::unique_ptr<Store> store = std::make_unique<Store>(dir.file("hands.sqlite3"), nullptr, false);
    // Read from the store, so it must be declared after it. A test that opens another store has to
    // refresh this value before it calls the helpers again.
    std::string epoch = store->database_epoch;

    json append(const std::string& id, int64_t revision, int64_t offset, std::string_view bytes) {
        // The digest is computed from the bytes being sent, so it always matches here; a test for
        // a wrong digest has to call the store directly.
        return store->manual_import_chunk(id, revision, offset, qm::core::sha256_hex(bytes), bytes, epoch);
    }

    // Creates, uploads in chunks and requests the seal; returns the view.
    json upload(const std::string& id, const std::string& text) {
        // A new session has revision 1 and storing chunks does not change it, which is why the
        // appends and the seal below can all pass 1.
        store->manual_import_create(id, "hands.txt", static_cast<int64_t>(text.size()), epoch);
        for (size_t at = 0; at < text.size(); at += mi::CHUNK_BYTES) {
            // For the last chunk substr stops at the end of the text, so it may be shorter than
            // the others.
            append(id, 1, static_cast<int64_t>(at), std::string_view(text).substr(at, mi::CHUNK_BYTES));
        }
        return store->manual_import_seal(id, 1, epoch);
    }

    // Claims once and runs quanta until the session leaves "working".
    json drive(const std::string& id, int max_quanta = 10) {
        // Null means that somebody else holds the session or that it has no work to do, so a
        // string here shows that this call got the lease.
        const json lease = store->manual_import_claim(id, epoch);
        EXPECT_TRUE(lease.is_string());
        json view;
        // The bound keeps a session that makes no progress from hanging the test; the caller then
        // sees a view that is still "working".
        for (int i = 0; i < max_quanta; ++i) {
            view = store->manual_import_work(id, lease);
            if (view["state"] != "working") break;
        }
        return view;
    }

    // Runs the worker twice because the seal and the preflight are separate requests. The second
    // needs the revision and digest the first one produced, and drive claims a new lease each
    // time.
    json preflighted(const std::string& id, const std::string& text) {
        upload(id, text);
        const json sealed = drive(id);
        store->manual_import_preflight(id, sealed["revision"], sealed["source_sha256"], STARS, epoch);
        return drive(id);
    }

    // Read again at each call, since start compares it with the current policy revision and
    // ownership changes can move it.
    int64_t policy() { return qm::hud_eligibility::policy_revision(*store->db); }
    // The fallback of -1 cannot be a real row count, so a query without a value fails the
    // comparison instead of passing as 0.
    int64_t count(const std::string& sql) { return store->db->query_int64(sql).value_or(-1); }
};

TEST_F(ManualImports, ChunksAtExactOffsetsWithTwoRevisions) {
    const std::string id = sid('a');
    std::string bytes(1200000, 'x');
    // A repeating run of 23 letters makes neighbouring slices differ. With one repeated letter,
    // the slice shifted by one byte below would equal the stored chunk and count as a replay.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 23);
    const std::string_view all(bytes);
    // At 524288 bytes per chunk, 1200000 bytes make two full chunks and a last one of 151424.
    json view = store->manual_import_create(id, "big.txt", 1200000, epoch);
    EXPECT_EQ(view["revision"], 1);
    EXPECT_EQ(view["progress_revision"], 0);
    EXPECT_EQ(view["state"], "uploading");

    EXPECT_EQ(append(id, 1, 0, all.substr(0, 524288))["replayed"], false);
    const json second = append(id, 1, 524288, all.substr(524288, 524288));
    EXPECT_EQ(second["receipt"], json({{"offset", 524288}, {"bytes", 524288},
                                       {"sha256", qm::core::sha256_hex(all.substr(524288, 524288))}}));
    // Two counters with different jobs: progress_revision moves with each stored chunk, while
    // revision stays at 1 until a command changes the session.
    EXPECT_EQ(second["job"]["progress_revision"], 2);

    const std::string before = snapshot(*store);
    // Revision 7 was never valid here. The call succeeds because an identical chunk at an occupied
    // offset is answered before the revision is compared, so a client can safely repeat a request
    // whose answer it lost.
    const json replay = append(id, 7, 524288, all.substr(524288, 524288));
    EXPECT_EQ(replay["replayed"], true);
    EXPECT_EQ(snapshot(*store), before);
    try {
        // Same offset and length as the first chunk but taken one byte later, so its correct
        // digest differs from the stored one.
        append(id, 1, 0, all.substr(1, 524288));
        // Reached only when the call does not throw; without it a missing refusal would pass
        // unnoticed.
        ADD_FAILURE();
    } catch (const mi::ManualImportConflict& error) {
        EXPECT_STREQ(error.what(), "A different chunk already occupies this exact offset");
        EXPECT_EQ(error.body(), json({{"error", error.what()}, {"code", "manual_import_conflict"}}));
    }
    // The next free offset is 1048576, so this one would leave a gap of a single byte.
    EXPECT_EQ(refusal<mi::ManualImportConflict>([&] { append(id, 1, 1048577, all.substr(1048576, 10)); }),
              "Upload only the next exact offset in the current uploading session");
    // The offset and bytes are right this time and the revision alone is wrong.
    EXPECT_EQ(refusal<mi::ManualImportConflict>([&] { append(id, 2, 1048576, all.substr(1048576)); }), mi::CHANGED);
    // Calls the store directly to pair good bytes with the digest of other bytes, which append
    // cannot do.
    EXPECT_EQ(refusal([&] {
                  store->manual_import_chunk(id, 1, 1048576, qm::core::sha256_hex("x"), all.substr(1048576), epoch);
              }),
              "Upload chunk bytes do not match their bounded SHA256");
    EXPECT_EQ(refusal<mi::ManualImportConflict>([&] { store->manual_import_seal(id, 1, epoch); }),
              "Upload the complete file before sealing it");
    // The arguments are those of the existing session, but the epoch belongs to no open database;
    // that is refused before the request can count as a repeat.
    EXPECT_EQ(refusal([&] { store->manual_import_create(id, "big.txt", 1200000, sid('0')); }),
              "The hand database was restored or replaced. Refresh before continuing; unsaved drafts remain on this "
              "device.");
    // The store wants to open its own transaction, so it refuses while the caller has one open on
    // the same connection.
    store->db->exec("BEGIN");
    EXPECT_EQ(refusal([&] { append(id, 1, 1048576, all.substr(1048576)); }),
              "Finish the current transaction before changing a manual import");
    store->db->exec("ROLLBACK");
    // One comparison for all the refusals since the snapshot: none of them changed a revision, a
    // chunk or the session data.
    EXPECT_EQ(snapshot(*store), before);

    view = append(id, 1, 1048576, all.substr(1048576))["job"];
    EXPECT_EQ(view["revision"], 1);
    EXPECT_EQ(view["progress_revision"], 3);
    EXPECT_EQ(view["uploaded_bytes"], 1200000);

    // Three chunks in pages of two. The first page points to 1048576, the offset of the third
    // chunk, and the second page ends the list with null.
    const json page = store->manual_import_chunks(id, 0, 2);
    EXPECT_EQ(page["receipts"].size(), 2u);
    EXPECT_EQ(page["next_offset"], 1048576);
    const json last = store->manual_import_chunks(id, page["next_offset"], 2);
    EXPECT_EQ(last["receipts"].size(), 1u);
    EXPECT_TRUE(last["next_offset"].is_null());

    const json counts = store->recovery_counts();
    EXPECT_EQ(counts["manual_import_sessions"], 1);
    EXPECT_EQ(counts["manual_import_chunks"], 3);
    EXPECT_EQ(counts["manual_import_raw_bytes"], 1200000);

    // One byte short of the declared size cannot be sealed.
    const std::string small = sid('b');
    store->manual_import_create(small, "small.txt", 2, epoch);
    append(small, 1, 0, "a");
    EXPECT_EQ(refusal<mi::ManualImportConflict>([&] { store->manual_import_seal(small, 1, epoch); }),
              "Upload the complete file before sealing it");
    append(small, 1, 1, "b");
    // Sealing is a command and raises the revision to 2. The append after it passes 2, so it is
    // refused because the session no longer uploads and not for a stale revision.
    EXPECT_EQ(store->manual_import_seal(small, 1, epoch)["revision"], 2);
    EXPECT_EQ(refusal<mi::ManualImportConflict>([&] { append(small, 2, 2, "c"); }),
              "Upload only the next exact offset in the current uploading session");
}

TEST_F(ManualImports, CreateIsIdempotentAndBoundsUnfinishedSessions) {
    // Sessions 0 to 7 fill the limit of eight unfinished ones, so the next new ID has to be
    // refused.
    for (char c = '0'; c < '8'; ++c) store->manual_import_create(sid(c), "f" + std::string(1, c), 10, epoch);
    const std::string before = snapshot(*store);
    EXPECT_EQ(refusal([&] { store->manual_import_create(sid('9'), "f9", 10, epoch); }),
              "Finish or cancel an unfinished manual import; at most 8 unfinished sessions are supported");
    // The ID is known and the size differs by one byte, so the request is a conflict and not a
    // repeat.
    EXPECT_EQ(refusal<mi::ManualImportConflict>([&] { store->manual_import_create(sid('0'), "f0", 11, epoch); }),
              "This request ID already identifies a different file");
    // A repeat with the same name and size returns the existing session, even though the limit is
    // reached.
    EXPECT_EQ(store->manual_import_create(sid('0'), "f0", 10, epoch), store->manual_import_job(sid('0')));
    EXPECT_EQ(snapshot(*store), before);

    // A cancelled session no longer counts as unfinished, which frees the place that session 9
    // takes next.
    EXPECT_EQ(store->manual_import_control(sid('3'), 1, "cancel", epoch)["state"], "cancelled");
    EXPECT_EQ(store->manual_import_create(sid('9'), "f9", 10, epoch)["state"], "uploading");

    const json list = store->manual_import_list();
    // Eight first sessions plus session 9: the cancelled one is still listed although it does not
    // count towards the limit.
    EXPECT_EQ(list["total"], 9);
    EXPECT_EQ(list["jobs"][0]["id"], sid('9'));
    EXPECT_EQ(list["limits"]["max_sessions"], 8);
    EXPECT_TRUE(list["limits"]["max_retained_bytes"].is_null());
    // The arguments are limit and offset: skipping 8 of 9 jobs leaves one, fewer than the limit of
    // 2.
    EXPECT_EQ(store->manual_import_list(2, 8)["jobs"].size(), 1u);
    EXPECT_EQ(refusal([&] { store->manual_import_list(21); }), "Invalid manual import integer");

    // Each entry is an argument array of ID, filename and size with the message it must cause. The
    // large size is 8 GiB plus one byte, and the long name is one character over 1000.
    const std::vector<std::pair<json, std::string>> bad = {
        {json{"ABC", "f", 1}, "Invalid manual import ID"},
        {json{sid('c'), "f", 0}, "Invalid manual import integer"},
        {json{sid('c'), "f", 8589934593}, "Invalid manual import integer"},
        {json{sid('c'), "a\nb", 1}, "Provide a filename up to 1000 characters without control characters"},
        {json{sid('c'), std::string(1001, 'n'), 1}, "Provide a filename up to 1000 characters without control characters"},
    };
    // Eight sessions are unfinished again at this point, yet the messages name the bad argument,
    // so arguments are checked before the limit.
    for (const auto& [args, message] : bad) {
        EXPECT_EQ(refusal([&] { store->manual_import_create(args[0], args[1], args[2], epoch); }), message);
    }
}

TEST_F(ManualImports, SealPreflightAndStartOfThreeHands) {
    const std::string id = sid('c');
    const std::string text = three_hand_file();
    EXPECT_EQ(upload(id, text)["phase"], "seal");
    const json sealed = drive(id);
    EXPECT_EQ(sealed["state"], "ready");
    // State and phase are read together: "ready" with phase "seal" means the seal has finished and
    // a preflight may be requested.
    EXPECT_EQ(sealed["phase"], "seal");
    EXPECT_EQ(sealed["source_sha256"], qm::core::sha256_hex(text));
    // The seal request raised the revision from 1 to 2; the worker's own quanta leave it there, so
    // a client's revision survives background work.
    EXPECT_EQ(sealed["revision"], 2);

    json reported;
    store->manual_import_preflight(id, 2, sealed["source_sha256"], STARS, epoch);
    const json lease = store->manual_import_claim(id, epoch);
    // While a lease is out, a second claim gets null and no exception, so one worker at a time
    // drives the session.
    EXPECT_TRUE(store->manual_import_claim(id, epoch).is_null());
    // The empty argument is the interruption check. The callback after it receives the view once
    // the quantum is done, and it has to equal the returned view.
    const json ready = store->manual_import_work(id, lease, {}, [&](const json& view) { reported = view; });
    EXPECT_EQ(ready["state"], "ready");
    EXPECT_EQ(ready["phase"], "preflight");
    EXPECT_EQ(ready["progress"]["records_total"], 3);
    EXPECT_EQ(ready["framing_version"], 1);
    EXPECT_EQ(reported, ready);
    // The seal record is read from the stored document because the index token is the digest of
    // its canonical JSON; a change to the record count or any other sealed value gives a different
    // token.
    const json seal = qm::core::parse_strict_json(
        *store->db->query_text("SELECT json_extract(data, '$._seal') FROM manual_import_sessions"));
    EXPECT_EQ(ready["index_token"], qm::core::sha256_hex(qm::core::canonical_json(seal)));
    EXPECT_EQ(seal["record_count"], 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM manual_import_ranges"), 3);
    // The last range ends at the last byte of the file, so no tail is left outside the records.
    EXPECT_EQ(count("SELECT MAX(end) FROM manual_import_ranges"), static_cast<int64_t>(text.size()));

    const json token = ready["index_token"];
    const json digest = ready["source_sha256"];
    const std::string before = snapshot(*store);
    // Holds the session, revision 3 and digest fixed, so each call below can get one thing wrong.
    // Revision 3 is the seal's 2 plus one for the preflight request.
    const auto start = [&](const json& t, const json& chosen, const json& purpose, int64_t revision) {
        return store->manual_import_start(id, 3, digest, t, chosen, purpose, revision, epoch);
    };
    EXPECT_EQ(refusal<mi::ManualImportConflict>([&] { start(qm::core::sha256_hex("old"), STARS, "own_history", policy()); }),
              "Selection or preflight index changed. Check the source again");
    // A valid selection with the right token is still refused when it is not the one the preflight
    // used.
    EXPECT_EQ(refusal<mi::ManualImportConflict>([&] { start(token, CANONICAL, "own_history", policy()); }),
              "Selection or preflight index changed. Check the source again");
    EXPECT_EQ(refusal([&] { start(token, STARS, "mine", policy()); }),
              "Choose own_history, reference or unknown source purpose");
    // A policy revision that is not current raises the ownership error type, not the manual import
    // conflict.
    EXPECT_THROW(start(token, STARS, "own_history", policy() + 1), qm::hud_eligibility::HudOwnershipConflict);
    EXPECT_EQ(refusal<mi::ManualImportConflict>([&] {
                  // Written out in full because the helper above always passes the right source
                  // digest.
                  store->manual_import_start(id, 3, qm::core::sha256_hex("other"), token, STARS, "own_history",
                                             policy(), epoch);
              }),
              "The sealed source changed. Reload this manual import");
    // Five refused starts in a row have left the session working data, chunks and ranges as they
    // were.
    EXPECT_EQ(snapshot(*store), before);

    const json started = start(token, STARS, "own_history", policy());
    EXPECT_EQ(started["state"], "working");
    EXPECT_EQ(started["phase"], "import");
    EXPECT_EQ(started["purpose"], "own_history");
    // Starting also saves one review for the uploaded source, which carries the chosen purpose and
    // which a later resume is checked against.
    EXPECT_EQ(count("SELECT COUNT(*) FROM hud_source_reviews WHERE kind = 'input'"), 1);

    const json done = drive(id);
    EXPECT_EQ(done["state"], "completed");
    EXPECT_EQ(done["progress"]["records_done"], 3);
    // At completion the byte cursor equals the file size, so the records cover the separators
    // between the hands as well.
    EXPECT_EQ(done["progress"]["committed_bytes"], static_cast<int64_t>(text.size()));
    EXPECT_EQ(done["counters"], json({{"imported", 3}, {"duplicates", 0}, {"pending", 0}, {"invalid", 0}}));
}

TEST_F(ManualImports, NewPreflightDeletesOldRangesInQuantaFirst) {
    const std::string id = sid('d');
    const json ready = preflighted(id, three_hand_file());
    ASSERT_EQ(ready["state"], "ready");
    auto insert = store->db->prepare(
        "INSERT INTO manual_import_ranges(session_id, ordinal, start, end, sha256, adapter) "
        "VALUES (?1, ?2, 0, 1, ?3, 'pokerstars_english_draw')");
    // The preflight left ordinals 0 to 2. Adding 3 to 1199 gives 1200 ranges, enough to need
    // several deleting quanta.
    for (int64_t ordinal = 3; ordinal < 1200; ++ordinal) {
        // SQLite refuses to bind to a statement that has been stepped and not reset, so the reset
        // comes before the new values in each round.
        insert.reset().bind(1, id).bind(2, ordinal).bind(3, std::string(64, 'f')).run();
    }
    store->manual_import_preflight(id, ready["revision"], ready["source_sha256"], STARS, epoch);
    const json lease = store->manual_import_claim(id, epoch);
    // At most 500 ranges go in one quantum: 1200 becomes 700, then 200, then 0. The session stays
    // "working" even after the quantum that removes the last of them.
    for (int64_t left : {700, 200, 0}) {
        EXPECT_EQ(store->manual_import_work(id, lease)["state"], "working");
        EXPECT_EQ(count("SELECT COUNT(*) FROM manual_import_ranges"), left);
    }
    // Framing starts in the quantum after the deletion. The source and selection are unchanged, so
    // it arrives at the same token as before.
    const json again = store->manual_import_work(id, lease);
    EXPECT_EQ(again["state"], "ready");
    EXPECT_EQ(again["index_token"], ready["index_token"]);
    EXPECT_EQ(count("SELECT COUNT(*) FROM manual_import_ranges"), 3);
}

TEST_F(ManualImports, ControlPausesResumesAndCancels) {
    const std::string id = sid('e');
    upload(id, three_hand_file());
    json view = drive(id);
    // Pausing is accepted in the "ready" state too, and the phase stays "seal" so that a resume
    // knows where to continue.
    view = store->manual_import_control(id, view["revision"], "pause", epoch);
    EXPECT_EQ(view["state"], "paused");
    EXPECT_EQ(view["phase"], "seal");
    const int64_t paused = view["revision"];
    view = store->manual_import_control(id, paused, "pause", epoch);
    // Pausing a paused session is not an error, but it counts as a command and moves the revision,
    // so a caller must go on with the revision from the latest view.
    EXPECT_EQ(view["revision"], paused + 1);
    view = store->manual_import_control(id, view["revision"], "resume", epoch);
    EXPECT_EQ(view["state"], "working");
    // Resuming puts the seal phase back to work, so a worker has to run it again before the
    // session is ready.
    EXPECT_EQ(drive(id)["state"], "ready");
    // The worker did not change the revision, so the view's value is still current and the refusal
    // is about the state.
    EXPECT_EQ(refusal<mi::ManualImportConflict>([&] { store->manual_import_control(id, view["revision"], "resume", epoch); }),
              "Only a paused manual import can resume");
    EXPECT_EQ(refusal([&] { store->manual_import_control(id, view["revision"], "stop", epoch); }),
              "Choose pause, resume or cancel");
    view = store->manual_import_control(id, view["revision"], "cancel", epoch);
    EXPECT_EQ(view["state"], "cancelled");
    // The revision comes from the cancelled view and is current; a finished session refuses
    // further commands for that reason alone.
    EXPECT_EQ(refusal<mi::ManualImportConflict>([&] { store->manual_import_control(id, view["revision"], "cancel", epoch); }),
              "This manual import is already terminal");
}

TEST_F(ManualImports, AResumedImportNeedsItsCurrentReview) {
    const std::string id = sid('f');
    const json ready = preflighted(id, three_hand_file());
    json view = store->manual_import_start(id, ready["revision"], ready["source_sha256"], ready["index_token"], STARS,
                                           "own_history", policy(), epoch);
    view = store->manual_import_control(id, view["revision"], "pause", epoch);
    // Starting the import stored a review whose target is the source digest. It is looked up here
    // because saving a change needs its ID and version.
    const json review = store->ownership_read(
        [&](auto& db, auto&) { return qm::hud_ownership::review_by_target(db, "input", ready["source_sha256"].get<std::string>()); });
    // The purpose stays "own_history" and the review is switched off. That is enough for the
    // import to need a new decision.
    const json record = {{"id", review["id"]}, {"kind", "input"}, {"target", review["target"]}, {"enabled", false},
                         {"purpose", "own_history"}};
    const int64_t now = policy();
    store->ownership_write([&](auto& db, const std::string& stamp, auto& check) {
        // Both the version that was read and the policy revision are passed, so the save is
        // checked against changes made in between.
        return qm::hud_ownership::save_source_review(db, record, review["version"], now, stamp, false, check);
    });
    const std::string before = snapshot(*store);
    try {
        store->manual_import_control(id, view["revision"], "resume", epoch);
        // A plain resume takes no purpose, so it cannot replace the review and has to refuse with
        // a code the client can act on.
        ADD_FAILURE();
    } catch (const mi::ManualImportReviewRequired& error) {
        EXPECT_EQ(error.code(), "review_required");
        EXPECT_STREQ(error.what(), mi::REVIEW_CHANGED);
    }
    EXPECT_EQ(snapshot(*store), before);
    EXPECT_EQ(store->manual_import_job(id)["state"], "paused");
    // A fresh review through start restarts it.
    view = store->manual_import_start(id, view["revision"], ready["source_sha256"], ready["index_token"], STARS,
                                      "reference", policy(), epoch);
    // Start accepts the paused import with its current revision and replaces the earlier purpose,
    // which resume has no means to do.
    EXPECT_EQ(view["state"], "working");
    EXPECT_EQ(view["purpose"], "reference");
}

TEST_F(ManualImports, IntegrityFailuresInterruptionsAndStaleLeases) {
    // One changed byte of a stored chunk fails the session.
    const std::string broken = sid('1');
    upload(broken, three_hand_file());
    // Swaps the first byte and keeps the length, so offsets and sizes still agree and only the
    // chunk's digest can show the change.
    store->db->exec("UPDATE manual_import_chunks SET data = CAST('Q' || substr(CAST(data AS TEXT), 2) AS BLOB)"
                    " WHERE session_id = '" + broken + "'");
    json view = drive(broken);
    EXPECT_EQ(view["state"], "failed");
    EXPECT_EQ(view["phase"], "seal");
    // Damaged stored bytes do not get better on a second try, so the error is marked as not
    // retryable and the state is "failed", not "paused".
    EXPECT_EQ(view["error"], json({{"code", "manual_import_failed"},
                                   {"message", "Retained manual source chunk failed its integrity check"},
                                   {"retryable", false}}));

    // A check that raises mid-pass pauses it.
    const std::string stopped = sid('2');
    upload(stopped, three_hand_file());
    json lease = store->manual_import_claim(stopped, epoch);
    int calls = 0;
    view = store->manual_import_work(stopped, lease, [&] {
        // The first call passes and the second throws, so the stop arrives inside the quantum
        // after work has begun.
        if (++calls == 2) throw mi::ManualImportInterrupted("Import pause requested.");
    });
    EXPECT_EQ(view["state"], "paused");
    EXPECT_EQ(view["error"], json({{"code", "interrupted"}, {"message", "Import pause requested."}, {"retryable", true}}));
    // The lease must be gone after the interruption, or nobody could claim the session again.
    // json_extract gives SQL NULL for a null or absent key, which is read here as no value.
    EXPECT_TRUE(store->db->query_text("SELECT json_extract(data, '$._lease') FROM manual_import_sessions WHERE id = '" +
                                      stopped + "'") == std::nullopt);

    // A quantum whose lease a command released writes nothing.
    const std::string released = sid('3');
    upload(released, three_hand_file());
    lease = store->manual_import_claim(released, epoch);
    // Revision 2 comes from the seal request; claiming the session did not move it. The pause
    // takes the lease away from the worker that still holds its name.
    store->manual_import_control(released, 2, "pause", epoch);
    const std::string before = snapshot(*store);
    // With an outdated lease the worker gets the current view back instead of an exception, and
    // the snapshots show that it wrote nothing.
    EXPECT_EQ(store->manual_import_work(released, lease)["state"], "paused");
    EXPECT_EQ(snapshot(*store), before);

    // A framing refusal fails the preflight with its code.
    const std::string text_id = sid('4');
    // Valid UTF-8, so the seal succeeds. The text is a JSON array and not the selected format,
    // which the preflight is the first step to notice.
    upload(text_id, "[1]");
    const json sealed = drive(text_id);
    store->manual_import_preflight(text_id, sealed["revision"], sealed["source_sha256"], STARS, epoch);
    view = drive(text_id);
    EXPECT_EQ(view["state"], "failed");
    EXPECT_EQ(view["error"]["code"], "source_format");

    // Invalid UTF-8 fails the seal.
    const std::string binary = sid('5');
    // The byte 0xFF cannot occur in UTF-8. Positions count from zero, so after "ab" it is byte 2.
    upload(binary, "ab\xFF");
    view = drive(binary);
    EXPECT_EQ(view["error"]["code"], "manual_import_failed");
    EXPECT_EQ(view["error"]["message"], "Source must be valid UTF-8 (byte 2)");
}

TEST_F(ManualImports, LoadsCheckEveryRowAndNeverRepair) {
    const std::string id = sid('6');
    upload(id, three_hand_file());
    // The value goes into the statement as an SQL expression, so text has to bring its own quotes.
    // json_set also adds keys that do not exist, and the update covers the one session in this
    // database.
    const auto set = [&](const std::string& path, const std::string& value) {
        store->db->exec("UPDATE manual_import_sessions SET data = json_set(data, '" + path + "', " + value + ")");
    };
    // Left working by another process: shown paused, nothing written.
    set("$._owner", "'" + std::string(32, '9') + "'");
    set("$._lease", "'" + std::string(32, '8') + "'");
    const std::string before = snapshot(*store);
    // The owner in the row is not this store, so the session is presented as paused. The snapshot
    // afterwards shows that reading it did not write that state down.
    const json view = store->manual_import_job(id);
    EXPECT_EQ(view["state"], "paused");
    EXPECT_EQ(view["error"], json({{"code", "interrupted"}, {"message", mi::RESTARTED}, {"retryable", true}}));
    EXPECT_EQ(snapshot(*store), before);
    // Work left by another owner cannot be claimed directly; an explicit resume has to come first,
    // using the revision from the view.
    EXPECT_TRUE(store->manual_import_claim(id, epoch).is_null());
    EXPECT_EQ(store->manual_import_control(id, view["revision"], "resume", epoch)["state"], "working");

    // Each pair damages one value of a session that loads correctly. A lone owner is such a case,
    // since the resumed session has no lease and the two have to appear together.
    const std::vector<std::pair<std::string, std::string>> damage = {
        {"$.extra", "1"},
        {"$.state", "'sleeping'"},
        {"$.uploaded_bytes", "-1"},
        {"$.filename", "''"},
        {"$.source_sha256", "'ABC'"},
        {"$.purpose", "'mine'"},
        {"$._owner", "'" + std::string(32, '9') + "'"},
        {"$.progress.records_done", "1"},
        {"$.error", "json('{\"code\":\"x\"}')"},
        {"$.counters.extra", "0"},
    };
    // Matched to the damage list by position, so both lists must keep the same order and length.
    const std::vector<std::string> messages = {"Manual import metadata is invalid",
                                               "Manual import metadata is invalid",
                                               "Invalid manual import integer",
                                               "Invalid manual filename",
                                               "Invalid manual import SHA256",
                                               "Invalid manual import state",
                                               "Invalid manual worker lease",
                                               "Manual record progress has no sealed total",
                                               "Invalid manual error metadata",
                                               "Invalid manual progress counters"};
    for (size_t i = 0; i < damage.size(); ++i) {
        SCOPED_TRACE(damage[i].first);
        // Each case runs inside its own savepoint so that the damage does not add up.
        store->db->exec("SAVEPOINT damage");
        set(damage[i].first, damage[i].second);
        const std::string damaged = snapshot(*store);
        EXPECT_EQ(refusal([&] { store->manual_import_job(id); }), messages[i]);
        EXPECT_EQ(snapshot(*store), damaged);
        // ROLLBACK TO undoes the damage but keeps the savepoint open; the RELEASE removes it, so
        // the next round starts from the intact row.
        store->db->exec("ROLLBACK TO damage; RELEASE damage");
    }
    // A valid ID without a row has its own message, distinct from those for a damaged row.
    EXPECT_EQ(refusal([&] { store->manual_import_job(sid('7')); }), "Manual import was not found");
}

TEST_F(ManualImports, OpeningRefusesMissingOrChangedTables) {
    // Taken before the store goes away, since the file is opened again by its path below.
    const std::string path = store->path;
    store->close();
    store.reset();
    // Tries to open the database and returns the error text. A store that does open is closed
    // again at the end of the try block.
    const auto reopen_error = [&] {
        try {
            Store again(path, nullptr, false);
        } catch (const std::exception& error) {
            return std::string(error.what());
        }
        return std::string("<opened>");
    };
    {
        // The plain connection bypasses the store's checks, and its block closes it before the
        // store opens the file again.
        qm::core::Connection db(path);
        db.exec("DROP TABLE manual_import_job_sources");
    }
    EXPECT_NE(reopen_error().find("Manual import storage is missing or has an unexpected layout; preserve the database"),
              std::string::npos);
    {
        qm::core::Connection db(path);
        // The CREATE works only because the refused open did not put the table back. The column
        // names are there, but the definition is not the expected one, so the message speaks of
        // the layout and no longer of missing storage.
        db.exec(
            "CREATE TABLE manual_import_job_sources(job_id INTEGER PRIMARY KEY, session_id TEXT, ordinal INTEGER, "
            "start INTEGER, end INTEGER, range_sha256 TEXT, source_sha256 TEXT, full_sha256 TEXT)");
    }
    EXPECT_NE(reopen_error().find("Manual import storage has an unexpected layout; preserve the database"),
              std::string::npos);
}

// ---- Background import batches ------------------------------------------------------------

// A hand whose winner collects more than the pot: parsed, then rejected.
std::string rejected_hand(const std::string& hand_id) {
    // The change comes after the hand is built, so the ID and all other lines are those of a
    // normal hand. Collecting $0.70 in place of $0.10 is what the validation rejects.
    std::string hand = qm::testing::stars_fold_hand(hand_id);
    const std::string from = "p2 collected $0.10 from pot";
    hand.replace(hand.find(from), from.size(), "p2 collected $0.70 from pot");
    return hand;
}

// `good` accepted hands, then `bad` rejected ones.
std::string hands(int good, int bad) {
    // Accepted hands are numbered from 1000 and rejected ones from 5000, so the two groups do not
    // share IDs at the sizes used here, and a test can name a rejected hand.
    std::string text;
    for (int i = 0; i < good; ++i) text += qm::testing::stars_fold_hand(std::to_string(1000 + i)) + "\n";
    for (int i = 0; i < bad; ++i) text += rejected_hand(std::to_string(5000 + i)) + "\n";
    return text;
}

// Adds to the upload helpers a started import and an independent sum over the job rows, which the
// tests compare with the cursor and counters kept in the session.
struct ManualBatches : ManualImports {
    // Uploaded, sealed, framed and started; returns the started view.
    json started(const std::string& id, const std::string& text) {
        // A preflight that fails would make start fail with a less useful message, so the state is
        // checked first and the whole view printed.
        const json ready = preflighted(id, text);
        EXPECT_EQ(ready["state"], "ready") << ready.dump();
        return store->manual_import_start(id, ready["revision"], ready["source_sha256"], ready["index_token"], STARS,
                                          "own_history", policy(), epoch);
    }

    // The first jobs of the session summed as its counters are.
    json job_sums(const std::string& id) {
        // Counts from the job rows themselves, through the table that binds a job to its range.
        // Retries are left out because they bind a second job to a range the cursor has already
        // passed.
        auto select = store->db->prepare(
            "SELECT COUNT(*), COALESCE(SUM(i.imported), 0), COALESCE(SUM(i.duplicates), 0), "
            "COALESCE(SUM(i.pending), 0), COALESCE(SUM(i.invalid), 0) FROM manual_import_job_sources b "
            "JOIN imports i ON i.id = b.job_id JOIN import_job_intents t ON t.job_id = b.job_id "
            "WHERE b.session_id = ?1 AND t.origin <> 'retry'");
        select.bind(1, id).step();
        return {{"jobs", select.column_int64(0)},
                {"counters",
                 {{"imported", select.column_int64(1)}, {"duplicates", select.column_int64(2)},
                  {"pending", select.column_int64(3)}, {"invalid", select.column_int64(4)}}}};
    }
};

TEST_F(ManualBatches, AHandListAnswersBetweenBatchesBeforeTheUploadEnds) {
    const std::string id = sid('d');
    // One hundred records run as batches of 32, 32, 32 and 4, so the worker still has most of the
    // file ahead when the list is read.
    started(id, hands(100, 0));
    const json lease = store->manual_import_claim(id, epoch);
    // Guards the three values below, which the worker and the test thread both use. The condition
    // variable announces changes in either direction.
    std::mutex mutex;
    std::condition_variable changed;
    int64_t committed = 0;
    bool answered = false;
    bool ended = false;
    // After its first batch the worker waits for the list's answer (a bound
    // only against a hang: an import that kept the store would answer late).
    const auto progress = [&](const json& view) {
        // The wait further down gives up this mutex while it sleeps, so the test thread can read
        // the count and set its answer.
        std::unique_lock guard(mutex);
        committed = view["progress"]["records_done"];
        changed.notify_all();
        if (committed == 32) changed.wait_for(guard, std::chrono::seconds(120), [&] { return answered; });
    };
    std::thread worker([&] {
        // An exception leaving a thread function would end the whole process. Caught here, it
        // still lets the code below report the end, and the checks after the join fail instead.
        try {
            json view;
            do {
                view = store->manual_import_work(id, lease, {}, progress);
            } while (view["state"] == "working");
        } catch (...) {
        }
        std::lock_guard guard(mutex);
        ended = true;
        changed.notify_all();
    });
    {
        std::unique_lock guard(mutex);
        // Also ends when the worker has stopped early, so a failing import cannot leave the test
        // waiting for a first batch.
        changed.wait(guard, [&] { return committed >= 32 || ended; });
    }
    // The worker is parked between two batches. The list can answer only if the import has let go
    // of the store at that point.
    const json page = store->list_hands({{"limit", 10}});
    int64_t committed_when_answered = 0;
    {
        std::lock_guard guard(mutex);
        // The count is read before the worker is released and under the same lock, so it cannot
        // have moved on to the next batch.
        committed_when_answered = committed;
        answered = true;
        changed.notify_all();
    }
    worker.join();
    EXPECT_EQ(committed_when_answered, 32);
    // The list shows the first batch and nothing of the 68 remaining hands.
    EXPECT_EQ(page["total"], 32);
    EXPECT_EQ(committed, 100);
    EXPECT_EQ(count("SELECT COUNT(*) FROM hands"), 100);
}

// A batch that has held the store for its write turn while a read waits
// commits the records written so far with their cursor and lets the read
// in before writing the rest. The read sees exactly that shorter batch;
// a failure in the later transaction takes back only its own records.
TEST_F(ManualBatches, AWaitingReadIsServedBetweenTwoTransactionsOfOneBatch) {
    // Describes one run: id names both the session and the database file, and later_fails decides
    // whether the second transaction of the batch throws.
    struct Case {
        char id;
        bool later_fails;
    };
    for (const Case& c : {Case{'e', false}, Case{'f', true}}) {
        SCOPED_TRACE(c.later_fails ? "the later transaction fails" : "the batch completes");
        // Each case gets its own database file, so hand and job counts start at zero; the epoch
        // belongs to the file and is read again with it.
        store = std::make_unique<Store>(dir.file(std::string("turns-") + c.id + ".sqlite3"), nullptr, false);
        epoch = store->database_epoch;
        const std::string id = sid(c.id);
        started(id, hands(40, 0));
        // The check below works with the difference from this count, which tells how many jobs the
        // batch has written so far.
        const int64_t jobs_before = count("SELECT COUNT(*) FROM imports");
        const json lease = store->manual_import_claim(id, epoch);

        std::mutex mutex;
        std::condition_variable changed;
        bool in_flight = false;
        bool answered = false;
        int64_t seen_total = -1;
        // One entry per commit report. Its first value is the size of the shortened batch, which
        // depends on timing and so cannot be written down as a constant.
        std::vector<int64_t> committed;  // records_done of every report
        std::thread reader;
        const auto read = [&] {
            // Announces the read before the thread queues for the store. Only then is in_flight
            // set, so the batch cannot go on before the waiting read is visible to it.
            qm::database::Database::ReadInFlight flight(*store);
            {
                std::lock_guard guard(mutex);
                in_flight = true;
                changed.notify_all();
            }
            const json page = store->list_hands({{"limit", 10}});  // waits for the store
            std::lock_guard guard(mutex);
            seen_total = page["total"];
            answered = true;
            changed.notify_all();
        };
        // Under the batch's transaction once its first job is written: a
        // read arrives and the write turn passes.
        const auto check = [&] {
            // The counting query uses the store's connection, so the store lock is held while it
            // runs.
            std::lock_guard store_guard(store->lock);
            const int64_t jobs = count("SELECT COUNT(*) FROM imports") - jobs_before;
            // A thread that has been started is joinable until it is joined, so later calls of the
            // check do not start a second reader.
            if (jobs > 0 && !reader.joinable()) {
                reader = std::thread(read);
                std::unique_lock guard(mutex);
                changed.wait(guard, [&] { return in_flight; });
                guard.unlock();
                // By sleeping for the whole turn the batch has used up its time when it next
                // looks, so the waiting read must be let in.
                std::this_thread::sleep_for(mi::WRITE_TURN);
            }
            // Needs a reported commit and at least one more job than that commit held, so the
            // failure comes after the second transaction has written something that must be
            // undone.
            if (c.later_fails && !committed.empty() && jobs > committed.front()) {
                throw qm::core::ValueError("The later transaction failed");
            }
        };
        // Outside the lock after each commit; the batch goes on only once
        // the read has answered (a bound only against a hang).
        const auto progress = [&](const json& view) {
            std::unique_lock guard(mutex);
            committed.push_back(view["progress"]["records_done"]);
            // Keeps the batch from writing on until the read has its answer, so the total the read
            // saw can be compared exactly.
            changed.wait_for(guard, std::chrono::seconds(120), [&] { return answered; });
        };
        const json view = store->manual_import_work(id, lease, check, progress);
        // After the join no other thread touches the shared values, so the checks below read them
        // without the mutex.
        reader.join();

        ASSERT_FALSE(committed.empty());
        const int64_t first = committed.front();
        // A committed part must hold at least one record and fewer than the full batch of 32;
        // where exactly it ends is left open.
        EXPECT_GT(first, 0);
        EXPECT_LT(first, 32);
        EXPECT_EQ(seen_total, first) << "the read saw a state other than the committed shorter batch";
        if (c.later_fails) {
            EXPECT_EQ(view["state"], "failed");
            EXPECT_EQ(view["error"]["message"], "The later transaction failed");
            // The first commit stands with its cursor, hands and jobs. Only the records of the
            // second transaction are taken back.
            EXPECT_EQ(view["progress"]["records_done"], first);
            EXPECT_EQ(count("SELECT COUNT(*) FROM hands"), first);
            EXPECT_EQ(count("SELECT COUNT(*) FROM imports") - jobs_before, first);
        } else {
            EXPECT_EQ(view["state"], "working");
            // Splitting the transaction does not change the batch: the quantum still ends at 32
            // records, and the remaining 8 wait for the next one.
            EXPECT_EQ(view["progress"]["records_done"], 32);
            EXPECT_EQ(committed.back(), 32);
            EXPECT_EQ(count("SELECT COUNT(*) FROM hands"), 32);
        }
        // Jobs, cursor and counters must agree in both cases, which shows that each transaction
        // commits them together.
        EXPECT_EQ(job_sums(id), json({{"jobs", view["progress"]["records_done"]}, {"counters", view["counters"]}}));
        EXPECT_NO_THROW(mi::audit_metadata(*store->db));
    }
}

TEST_F(ManualBatches, ThirtyFourRecordsCommitInBatchesOfThirtyTwoAndTwo) {
    const std::string id = sid('a');
    // Thirty-three accepted hands and one rejected at the end make 34 records, two more than fit
    // in one batch.
    const std::string text = hands(33, 1);
    started(id, text);
    // Remembered because the batch may lower this connection setting for its own commit and has to
    // restore it.
    const int64_t synchronous = count("PRAGMA synchronous");
    const json lease = store->manual_import_claim(id, epoch);
    std::vector<json> reported;
    json view = store->manual_import_work(id, lease, {}, [&](const json& v) { reported.push_back(v); });
    EXPECT_EQ(view["state"], "working");
    // A batch before the last commits relaxed; the writer's setting is back.
    EXPECT_EQ(count("PRAGMA synchronous"), synchronous);
    EXPECT_EQ(view["progress"]["records_done"], 32);
    EXPECT_EQ(job_sums(id), json({{"jobs", 32}, {"counters", view["counters"]}}));
    EXPECT_EQ(view["counters"]["imported"], 32);
    EXPECT_EQ(count("SELECT COUNT(*) FROM manual_import_job_sources WHERE session_id = '" + id + "'"), 32);
    // The quantum committed once, so there is one report, and it carries the same view as the
    // return value.
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0], view);

    view = store->manual_import_work(id, lease);
    EXPECT_EQ(view["state"], "completed");
    EXPECT_EQ(view["progress"]["records_done"], 34);
    // The last batch moves the byte cursor to the end of the file although its last record was
    // rejected: a rejected record is handled, not left over.
    EXPECT_EQ(view["progress"]["committed_bytes"], static_cast<int64_t>(text.size()));
    EXPECT_EQ(view["counters"], json({{"imported", 33}, {"duplicates", 0}, {"pending", 0}, {"invalid", 1}}));
    // Each record has a job of its own, the rejected one included, so there are as many jobs as
    // records.
    EXPECT_EQ(job_sums(id), json({{"jobs", 34}, {"counters", view["counters"]}}));
    // Each job stores exactly its range as its source.
    EXPECT_EQ(count("SELECT COUNT(*) FROM manual_import_job_sources b JOIN manual_import_ranges r "
                    "ON r.session_id = b.session_id AND r.ordinal = b.ordinal JOIN sources s ON s.digest = "
                    "b.source_sha256 WHERE length(CAST(s.raw_text AS BLOB)) = r.end - r.start"),
              34);
    // The purpose chosen at start is stored with every one of the 34 jobs and not just with the
    // session.
    EXPECT_EQ(count("SELECT COUNT(*) FROM hud_import_ownership o JOIN manual_import_job_sources b "
                    "ON b.job_id = o.job_id WHERE o.purpose_at_import = 'own_history'"),
              34);
    EXPECT_NO_THROW(mi::audit_metadata(*store->db));
    EXPECT_NO_THROW(store->audit_hud_ownership());

    const json page = mi::rejections(*store->db, id);
    EXPECT_EQ(page["total"], 1);
    ASSERT_EQ(page["items"].size(), 1u);
    const json& item = page["items"][0];
    // Ordinals count from zero, so the 34th record is 33, and its range ends with the file.
    EXPECT_EQ(item["ordinal"], 33);
    EXPECT_EQ(item["end"], static_cast<int64_t>(text.size()));
    // The first ID that hands() gives to a rejected hand.
    EXPECT_EQ(item["hand_id"], "5000");
    EXPECT_FALSE(item["messages"].empty());
    EXPECT_EQ(page["records_done"], 34);
}

// Each batch reads the next batch's ranges ahead of its own write. Bytes
// changed after that read never reach the store: with the same lease the
// write's binding reads the chunks again, and a resumed import (a new lease)
// reads and verifies the ranges afresh.
TEST_F(ManualBatches, BytesChangedAfterTheReadAheadFailTheNextBatch) {
    // Selects whether the worker goes on with the lease it had or the session is paused, resumed
    // and claimed anew before the next batch.
    struct Case {
        char id;
        bool resume;
    };
    for (const Case& c : {Case{'7', false}, Case{'8', true}}) {
        SCOPED_TRACE(c.resume ? "resumed" : "same lease");
        const std::string id = sid(c.id);
        started(id, hands(40, 0));
        json lease = store->manual_import_claim(id, epoch);
        json view = store->manual_import_work(id, lease);
        ASSERT_EQ(view["progress"]["records_done"], 32);
        // Measured and not assumed: both cases use one database and the same hand IDs, so the
        // second case meets hands that are already stored.
        const int64_t stored = count("SELECT COUNT(*) FROM hands");
        if (c.resume) {
            // Each command returns a new revision that the next one needs, and the resumed session
            // takes a new lease.
            view = store->manual_import_control(id, view["revision"], "pause", epoch);
            view = store->manual_import_control(id, view["revision"], "resume", epoch);
            lease = store->manual_import_claim(id, epoch);
        }
        // Every later hand's id changes; the text stays valid UTF-8.
        store->db->exec("UPDATE manual_import_chunks SET data = CAST(replace(CAST(data AS TEXT), 'Game #10', "
                        "'Game #90') AS BLOB) WHERE session_id = '" + id + "'");
        view = store->manual_import_work(id, lease);
        EXPECT_EQ(view["state"], "failed");
        // The cursor stays at the first batch, so the failed one has counted nothing.
        EXPECT_EQ(view["progress"]["records_done"], 32);
        EXPECT_EQ(count("SELECT COUNT(*) FROM hands"), stored);
        // The edit turns an ID such as 1032 into 9032. A row starting with 90 would mean that
        // changed bytes had been imported.
        EXPECT_EQ(count("SELECT COUNT(*) FROM hands WHERE hand_id LIKE '90%'"), 0);
    }
}

TEST_F(ManualBatches, AFirstRecordNearTheByteBoundFormsABatchAlone) {
    const std::string id = sid('b');
    // The first record is 100 bytes short of the bound; the next hand does
    // not fit beside it.
    const size_t target = static_cast<size_t>(mi::MAX_RECORD_BYTES) - 100;
    // The added 1 is the line break that follows the first hand in the file and belongs to its
    // record.
    const size_t base = qm::testing::stars_fold_hand("7001").size() + 1;
    std::string chat;
    // Ten characters before the filler, 100 of filler and two after it: 112 bytes per line.
    const std::string line = "p2 said, \"" + std::string(100, 'z') + "\"\n";
    while (base + chat.size() + 2 * line.size() < target) chat += line;
    // Brings the record to exactly target bytes. The 12 is the fixed part of the line. The loop
    // leaves more than 112 and at most 224 bytes open, so the filler has between 101 and 212
    // characters and the subtraction cannot fall below zero.
    chat += "p2 said, \"" + std::string(target - base - chat.size() - 12, 'y') + "\"\n";
    const std::string text = qm::testing::stars_fold_hand("7001", chat) + "\n" + hands(2, 0);
    started(id, text);
    const json lease = store->manual_import_claim(id, epoch);
    json view = store->manual_import_work(id, lease);
    EXPECT_EQ(view["progress"]["records_done"], 1);
    // Confirms the arithmetic above: the first record ends at target, and the small hand after it
    // was left for the next batch.
    EXPECT_EQ(view["progress"]["committed_bytes"], static_cast<int64_t>(target));
    EXPECT_EQ(job_sums(id)["jobs"], 1);
    view = store->manual_import_work(id, lease);
    EXPECT_EQ(view["state"], "completed");
    // The two small hands fit together, so the second quantum finishes the file.
    EXPECT_EQ(view["progress"]["records_done"], 3);
}

TEST_F(ManualBatches, AStopAfterTheFirstRecordCommitsNothingAndPauses) {
    const std::string id = sid('c');
    const json view = started(id, hands(3, 0));
    const std::string before_jobs = std::to_string(count("SELECT COUNT(*) FROM imports"));
    const json lease = store->manual_import_claim(id, epoch);
    // Runs on the connection that is writing, so it can see the job before it is committed.
    const auto check = [&] {
        // Raised once the batch wrote its first job.
        if (count("SELECT COUNT(*) FROM imports") > std::stoll(before_jobs)) {
            throw mi::ManualImportInterrupted("Import pause requested.");
        }
    };
    const json stopped = store->manual_import_work(id, lease, check);
    EXPECT_EQ(stopped["state"], "paused");
    EXPECT_EQ(stopped["error"]["code"], "interrupted");
    // Progress and counters equal those from before the quantum because they are undone together
    // with the job that was written.
    EXPECT_EQ(stopped["progress"], view["progress"]);
    EXPECT_EQ(stopped["counters"], view["counters"]);
    EXPECT_EQ(std::to_string(count("SELECT COUNT(*) FROM imports")), before_jobs);
    EXPECT_EQ(count("SELECT COUNT(*) FROM manual_import_job_sources"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM hands"), 0);

    // A changed chunk after the preflight fails the next batch; nothing is
    // repaired and nothing is imported.
    const json resumed = store->manual_import_control(id, stopped["revision"], "resume", epoch);
    // The ranges were framed from the old bytes. Changing the first byte without changing the
    // length makes the first range disagree with its recorded digest.
    store->db->exec("UPDATE manual_import_chunks SET data = CAST('Q' || substr(CAST(data AS TEXT), 2) AS BLOB)");
    const json failed = drive(id);
    EXPECT_EQ(failed["state"], "failed");
    // The message names the record range, while the same damage before the seal is reported for
    // the chunk.
    EXPECT_EQ(failed["error"]["message"], "Manual record range failed its retained SHA256");
    EXPECT_EQ(count("SELECT COUNT(*) FROM hands"), 0);
    EXPECT_EQ(resumed["state"], "working");
}

TEST_F(ManualBatches, RecoveryPausesOnlyWhatAnotherInstanceLeftWorking) {
    const std::string left = sid('d');
    // Two records more than one batch, so the session is still "working" when its store is closed.
    started(left, hands(34, 0));
    const json lease = store->manual_import_claim(left, epoch);
    EXPECT_EQ(store->manual_import_work(left, lease)["progress"]["records_done"], 32);
    const std::string path = store->path;
    store->close();
    // The new store on the same file is a different owner, so the first session now belongs to an
    // instance that is gone.
    store = std::make_unique<Store>(path, nullptr, false);
    epoch = store->database_epoch;

    const std::string own = sid('e');
    upload(own, three_hand_file());
    const json own_lease = store->manual_import_claim(own, epoch);
    ASSERT_TRUE(own_lease.is_string());
    // Two sessions are marked as working at this point. Only the one with the foreign owner is
    // paused; the lease claimed just above stays valid.
    EXPECT_EQ(store->manual_import_recover(), json({{"paused", 1}}));
    EXPECT_EQ(store->manual_import_job(own)["state"], "working");
    json view = store->manual_import_job(left);
    EXPECT_EQ(view["state"], "paused");
    EXPECT_EQ(view["error"], json({{"code", "interrupted"}, {"message", mi::RECOVERED}, {"retryable", true}}));
    // Calling it again finds nothing to do, so recovery can be repeated without touching sessions
    // that are paused already.
    EXPECT_EQ(store->manual_import_recover(), json({{"paused", 0}}));

    view = store->manual_import_control(left, view["revision"], "resume", epoch);
    view = drive(left);
    EXPECT_EQ(view["state"], "completed");
    // The counters go on from the 32 of the first instance; a restart from the beginning would
    // have counted those hands as duplicates.
    EXPECT_EQ(view["counters"]["imported"], 34);
    EXPECT_NO_THROW(mi::audit_metadata(*store->db));
}

TEST_F(ManualBatches, ARetryOfARejectedJobIsASecondBindingTheCursorIgnores) {
    const std::string id = sid('f');
    // One accepted and one rejected hand, so ordinal 1 is the record with a job that can be
    // retried.
    started(id, hands(1, 1));
    ASSERT_EQ(drive(id)["state"], "completed");
    const int64_t job = count("SELECT job_id FROM manual_import_job_sources WHERE ordinal = 1");
    const json capability = qm::import_retries::job_retry(*store->db, job);
    ASSERT_EQ(capability["retry"]["allowed"], true) << capability.dump();
    EXPECT_EQ(capability["retry"]["version"], 1);
    const auto retried = store->retry_import(job, capability["retry"]["token"].get<std::string>());
    EXPECT_EQ(retried.invalid, 1);
    // The retry adds its own binding to the same range beside the first one and does not replace
    // it.
    EXPECT_EQ(count("SELECT COUNT(*) FROM manual_import_job_sources WHERE session_id = '" + id + "' AND ordinal = 1"),
              2);
    // Both jobs lead back to the same uploaded file, so the origin of the record is not lost by
    // retrying it.
    EXPECT_EQ(mi::retry_binding(*store->db, retried.job_id)["full_sha256"],
              mi::retry_binding(*store->db, job)["full_sha256"]);
    EXPECT_NO_THROW(mi::audit_metadata(*store->db));

    const json page = mi::rejections(*store->db, id);
    // The cursor ignores the retry but the rejection list does not: the record was refused twice
    // and is shown once per job, the first job before its retry.
    EXPECT_EQ(page["total"], 2);
    ASSERT_EQ(page["items"].size(), 2u);
    EXPECT_EQ(page["items"][0]["job_id"], job);
    EXPECT_EQ(page["items"][1]["job_id"], retried.job_id);

    // The audit counts first jobs only: a second first job for the range
    // breaks the cursor count.
    store->db->exec("UPDATE import_job_intents SET origin = 'direct', retry_of = NULL WHERE job_id = " +
                    std::to_string(retried.job_id));
    EXPECT_EQ(refusal([&] { mi::audit_metadata(*store->db); }),
              "Manual cursor/counters differ from committed import jobs");
}

TEST_F(ManualBatches, RejectionDetailsAreBoundedAndFallBackToTheUnavailableForm) {
    const std::string id = sid('1');
    // A single rejected hand, so the update in the loop changes one job and the list has one item.
    started(id, hands(0, 1));
    ASSERT_EQ(drive(id)["state"], "completed");
    const std::string unavailable =
        "Stored rejection details are unavailable. The original uploaded bytes are retained.";
    // One message more than the list shows, so the sixth is dropped and the item is marked as
    // truncated.
    const std::string six = R"(["a","b","c","d","e","f"])";
    struct Case {
        std::string stored;
        json messages;
        json hand_id;
        bool truncated;
    };
    // Control characters become spaces, at most five messages of 1000 characters are shown, and an
    // object, an empty list, a list with a number in it, an oversized text or broken JSON all give
    // the fallback. The raw strings hold JSON escapes, so the line break appears when the value is
    // parsed.
    const std::vector<Case> cases = {
        {R"([{"message":"line\nbreak","hand_id":"H\u0001X"}])", {"line break"}, "H X", false},
        {six, {"a", "b", "c", "d", "e"}, nullptr, true},
        {"[\"" + std::string(1001, 'm') + "\"]", {std::string(1000, 'm')}, nullptr, true},
        {R"({"message":"not a list"})", {unavailable}, nullptr, true},
        {R"([])", {unavailable}, nullptr, true},
        {R"(["ok", 3])", {unavailable}, nullptr, true},
        {"[\"" + std::string(20000, 'x') + "\"]", {unavailable}, nullptr, true},
        {"not json", {unavailable}, nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.substr(0, 40));
        // The text is bound as a parameter, so quotes and broken JSON in the cases reach the
        // column unchanged.
        auto update = store->db->prepare("UPDATE imports SET errors = ?1 WHERE invalid > 0");
        update.bind(1, c.stored).run();
        const json item = mi::rejections(*store->db, id)["items"][0];
        EXPECT_EQ(item["messages"], c.messages);
        EXPECT_EQ(item["hand_id"], c.hand_id);
        EXPECT_EQ(item["details_truncated"], c.truncated);
    }
    EXPECT_EQ(refusal([&] { mi::rejections(*store->db, id, 21); }), "Invalid manual import integer");
    // Details are shown only for a range that still matches the retained bytes; with a wrong
    // digest the call refuses instead of returning an item.
    store->db->exec("UPDATE manual_import_ranges SET sha256 = '" + std::string(64, 'e') + "'");
    EXPECT_EQ(refusal([&] { mi::rejections(*store->db, id); }),
              "The retained rejection source range could not be verified");
}

TEST_F(ManualBatches, RestoredCandidatesPauseAndTheAuditKnowsLegacyFiles) {
    const std::string id = sid('2');
    upload(id, three_hand_file());
    // pause_restored writes inside the caller's transaction and neither opens nor commits one. The
    // call further down, made without a BEGIN, is refused for that reason.
    store->db->exec("BEGIN");
    mi::pause_restored(*store->db);
    store->db->exec("COMMIT");
    const json view = store->manual_import_job(id);
    // After the seal request the session was "working"; the restore pauses it so that no worker
    // continues before a person has looked at it.
    EXPECT_EQ(view["state"], "paused");
    EXPECT_EQ(view["error"], json({{"code", "restored"},
                                   {"message", "The database was restored. Review this import before resuming."},
                                   {"retryable", true}}));
    EXPECT_EQ(refusal([&] { mi::pause_restored(*store->db); }),
              "Restored manual imports require the candidate transaction");

    qm::core::Connection legacy(dir.file("legacy.sqlite3"));
    // A file of schema version 27, which has no manual import tables.
    legacy.exec("CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT); INSERT INTO meta VALUES ('schema_version', '27')");
    // With the last argument set, the missing tables are accepted at version 27; without it the
    // same file is refused below.
    EXPECT_NO_THROW(mi::audit_metadata(legacy, {}, true));
    EXPECT_NO_THROW(mi::pause_restored(legacy));
    const std::string missing = "Manual import storage is missing or has an unexpected layout";
    EXPECT_EQ(refusal([&] { mi::audit_metadata(legacy); }), missing);
    // From version 28 on the tables must exist, so the flag no longer helps.
    legacy.exec("UPDATE meta SET value = '28'");
    EXPECT_EQ(refusal([&] { mi::audit_metadata(legacy, {}, true); }), missing);
    // Creates one of the tables and then returns to version 27: a partly present layout is refused
    // even where a complete absence would be accepted.
    legacy.exec(std::string(mi::SESSIONS_SQL));
    legacy.exec("UPDATE meta SET value = '27'");
    EXPECT_EQ(refusal([&] { mi::audit_metadata(legacy, {}, true); }), missing);
}

}  // namespace
