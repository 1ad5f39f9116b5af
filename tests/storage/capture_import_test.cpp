/*
 * Runs captured session text through import_text against a real store in a temporary directory and
 * checks what lands in the hands, journal and receipt tables. A capture starts with a source
 * context; a typed frame may add which bytes were observed and which earlier version they
 * continue. The journal moves a record between unsealed, withdrawn, sealed, external and retired,
 * and the stored hand switches between complete and pending along with it. Growing frames must
 * name a version the journal already knows, so the order of calls within each test matters.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "quill_mark/core/hashing.hpp"
#include "quill_mark/storage/import/capture_revisions.hpp"
#include "quill_mark/storage/import/import_capture.hpp"
#include "quill_mark/storage/import/import_transaction.hpp"
#include "quill_mark/storage/schema/migrations.hpp"
#include "quill_mark/store/store.hpp"
#include "support/error_text.hpp"
#include "support/row_count.hpp"
#include "support/stars_hands.hpp"
#include "support/temp_dir.hpp"

using nlohmann::json;
using qm::capture_revisions::CaptureRetirement;
using qm::capture_revisions::CaptureRevision;
using qm::import_transaction::ImportRequest;
using qm::import_transaction::ImportResult;
using qm::store::Store;
using qm::testing::error_text;
using qm::testing::stars_fold_hand;
using qm::testing::TempDir;

namespace {

const std::string PATH = "/captures/session.txt";
// Generations are 32 lowercase hex digits. GEN_A is the generation used by default, and GEN_B
// stands for a later one or for another file.
const std::string GEN_A = "0123456789abcdef0123456789abcdef";
const std::string GEN_B = "fedcba9876543210fedcba9876543210";

// The source key is derived from the path argument, so a context for another path stays
// consistent. A test for a wrong key has to overwrite source_key afterwards.
json context(const std::string& generation = GEN_A, const std::string& path = PATH) {
    return {{"format", "pokerstars"},
            {"identity", {1, 2}},
            {"path_key", path},
            {"source_key", "file:" + qm::core::sha256_hex(path)},
            {"source_generation", generation}};
}

using qm::testing::row_count;

struct Hand {
    int64_t id = 0;
    std::string status;
    std::string digest;
    std::string created_at;
};

// The selected columns follow the order of the members of Hand, because the result is built by
// position. A missing row gives the status (absent), which makes a failed comparison readable.
Hand hand(Store& store, const std::string& hand_id) {
    auto select = store.db->prepare("SELECT id, status, digest, created_at FROM hands WHERE hand_id = ?1");
    select.bind(1, hand_id);
    if (!select.step()) return {0, "(absent)", "", ""};
    return {select.column_int64(0), select.column_text(1), select.column_text(2), select.column_text(3)};
}

// Mode and ownership are joined into one string, such as unsealed:1, so a single comparison covers
// both. The query filters on record_start alone, so it suits a store that journals one record per
// start.
std::string open_mode(Store& store, int64_t start = 0) {
    return store.db
        ->query_text("SELECT mode || ':' || owns_publication FROM capture_open_records WHERE record_start = " +
                     std::to_string(start))
        .value_or("(none)");
}

class CaptureImport : public ::testing::Test {
protected:
    // The directory is declared before the store because the store's path comes from it. Members
    // are destroyed in reverse order, so the store goes first, while the directory still exists.
    TempDir dir;
    Store store{dir.file("hands.sqlite3"), nullptr, false};

    // The frame may hold a CaptureRevision or a CaptureRetirement, or be empty for a plain
    // captured import. The filename is fixed to PATH, so a source for another path needs its own
    // ImportRequest.
    ImportResult capture(const std::string& text, const std::optional<qm::capture_revisions::CaptureFrame>& frame,
                         bool provisional = false, const json& source = context()) {
        ImportRequest request;
        request.text = text;
        request.filename = PATH;
        request.provisional = provisional;
        request.capture_source = source;
        request.capture_frame = frame;
        return qm::import_transaction::import_text(store, request);
    }

    // A revision of the record at 0 whose observed bytes are `observed`.
    static CaptureRevision revision(const std::string& observed, const std::string& mode,
                                    const std::optional<std::string>& expected = std::nullopt) {
        CaptureRevision frame;
        frame.source_key = context()["source_key"];
        frame.generation = GEN_A;
        frame.start = 0;
        frame.observed = observed;
        frame.mode = mode;
        // The expectation names the version this frame continues, by its end and by the hash of
        // all its bytes. With the record starting at 0, the end is simply the length of that text.
        // Without it, the frame claims to be the first sighting.
        if (expected) {
            frame.expected_end = static_cast<int64_t>(expected->size());
            frame.expected_sha256 = qm::core::sha256_hex(*expected);
        }
        return frame;
    }

    // The imported text and the observed bytes are the same here, the normal case of a whole hand
    // whose record may still grow.
    ImportResult publish(const std::string& text, const std::optional<std::string>& expected = std::nullopt) {
        return capture(text, revision(text, "unsealed", expected));
    }
};

// Each case starts from a valid context and spoils one thing. The dotted and trailing paths are
// also used for the key and the filename, so only the path rule can refuse them.
TEST_F(CaptureImport, CaptureSourcesAreCheckedInOrderAndNothingIsStored) {
    struct Case {
        const char* what;
        json source;
        std::string filename;
        std::string message;
    };
    json dotted = context(GEN_A, "/captures/../captures/session.txt");
    json trailing = context(GEN_A, "/captures/");
    json upper = context("0123456789ABCDEF0123456789abcdef");
    json boolean = context();
    boolean["identity"] = {1, true};
    json text_format = context();
    text_format["format"] = "text";
    json extra = context();
    extra["selection"] = nullptr;
    json wrong_key = context();
    wrong_key["source_key"] = "file:" + std::string(64, '0');
    // The last case has a valid context; only the filename handed in beside it differs.
    const Case cases[] = {
        {"dots", dotted, "/captures/../captures/session.txt", "Capture source path must be an absolute normalized path"},
        {"trailing separator", trailing, "/captures/", "Capture source path must be an absolute normalized path"},
        {"upper-case generation", upper, PATH, "Capture source generation must be a UUID hexadecimal token"},
        {"boolean inode", boolean, PATH, "Capture source identity must contain device and inode integers"},
        {"text format", text_format, PATH, "Capture source format must be pokerstars or json"},
        {"extra key", extra, PATH, "Capture source must contain the exact internal reader context"},
        {"key of another path", wrong_key, PATH, "Capture source key does not match its path"},
        {"another file name", context(), "/captures/other.txt", "Capture source path does not match the callback filename"},
    };
    for (const auto& c : cases) {
        ImportRequest request;
        const std::string text = stars_fold_hand("11");
        request.text = text;
        request.filename = c.filename;
        request.capture_source = c.source;
        EXPECT_EQ(error_text([&] { qm::import_transaction::import_text(store, request); }), c.message) << c.what;
    }
    // All the cases ran against this one store, so zero rows at the end cover every refusal at
    // once.
    EXPECT_EQ(row_count(store, "SELECT COUNT(*) FROM imports"), 0);
    EXPECT_EQ(row_count(store, "SELECT COUNT(*) FROM sources"), 0);
    EXPECT_EQ(row_count(store, "SELECT COUNT(*) FROM hands"), 0);
}

TEST_F(CaptureImport, CapturedImportsRecordTheirOriginAndKeepAnUnchangedReceipt) {
    const std::string text = stars_fold_hand("21");
    const auto first = capture(text, std::nullopt);
    ASSERT_EQ(first.imported, 1) << first.errors.dump();
    EXPECT_EQ(*store.db->query_text("SELECT origin FROM import_job_intents WHERE job_id = " +
                                    std::to_string(first.job_id)),
              "capture");
    const std::string binding = *store.db->query_text("SELECT binding_id FROM table_presentations");
    // The binding is passed twice on purpose: the result is keyed by binding, so the repeat
    // collapses into one link.
    const json links = qm::import_capture::capture_links(store, json::array({binding, binding}));
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[binding]["path_key"], PATH);
    EXPECT_EQ(links[binding]["hand_row_id"], hand(store, "21").id);
    // The binding is the key of the link and is not repeated inside it.
    EXPECT_FALSE(links[binding].contains("binding_id"));

    // The pause makes sure that a receipt written anew would carry a later captured_at, so the
    // equality below can fail if the duplicate import touches it.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto again = capture(text, std::nullopt);
    EXPECT_EQ(again.duplicates, 1);
    EXPECT_EQ(qm::import_capture::capture_links(store, json::array({binding}))[binding]["captured_at"],
              links[binding]["captured_at"]);

    // The table moves on to a hand from another file: its receipt follows.
    const json other = context(GEN_B, "/captures/other.txt");
    ImportRequest request;
    const std::string next = stars_fold_hand("22");
    request.text = next;
    request.filename = "/captures/other.txt";
    request.capture_source = other;
    qm::import_transaction::import_text(store, request);
    EXPECT_EQ(qm::import_capture::capture_links(store, json::array({binding}))[binding]["path_key"],
              "/captures/other.txt");

    // An empty selection is allowed and gives an empty object, not an error.
    EXPECT_EQ(qm::import_capture::capture_links(store, json::array()), json::object());
    json many = json::array();
    // One more than the limit of 100.
    for (int i = 0; i < 101; ++i) many.push_back("binding-" + std::to_string(i));
    EXPECT_EQ(error_text([&] { qm::import_capture::capture_links(store, many); }),
              "Select at most 100 capture table bindings");
    EXPECT_EQ(error_text([&] { qm::import_capture::capture_links(store, json::array({""})); }),
              "Select at most 100 capture table bindings");
}

TEST_F(CaptureImport, FramesAreCheckedAgainstTheJournal) {
    const std::string v1 = stars_fold_hand("31");
    ASSERT_EQ(publish(v1).imported, 1);
    EXPECT_EQ(open_mode(store), "unsealed:1");
    // Versions in this test grow by adding characters at the end, since an open record may only be
    // appended to.
    const std::string v2 = v1 + " ";
    const auto second = publish(v2, v1);
    EXPECT_EQ(second.capture_revision["mode"], "unsealed") << second.errors.dump();

    // An expected end the journal never saw.
    CaptureRevision stranger = revision(v2 + " ", "unsealed");
    stranger.expected_end = 5;
    stranger.expected_sha256 = std::string(64, 'a');
    EXPECT_EQ(error_text([&] { capture(v2 + " ", stranger); }), qm::capture_revisions::CHANGED_ELSEWHERE);
    // An old cursor that still knows the ancestor is admitted.
    const auto ancestor = publish(v2 + "  ", v1);
    EXPECT_EQ(ancestor.capture_revision["record_end"], static_cast<int64_t>(v2.size() + 2));

    // Bytes that do not continue the retained version.
    EXPECT_EQ(error_text([&] { publish(stars_fold_hand("31", "p1: says hi\n"), v2 + "  "); }),
              qm::capture_revisions::NOT_AN_APPEND);
    // A frame whose observed bytes do not start with the imported text.
    CaptureRevision unrelated = revision("PokerStars", "unsealed", v2 + "  ");
    EXPECT_EQ(error_text([&] { capture(v2 + "   ", unrelated); }),
              "Capture revision requires an exact checked-reader frame");
    // Only a typed frame carries the authority.
    ImportRequest request;
    request.text = v1;
    request.filename = PATH;
    request.capture_source = context();
    // The mode is a valid one; what is refused is supplying it as plain JSON instead of through
    // capture_frame.
    request.capture_revision = {{"mode", "unsealed"}};
    EXPECT_EQ(error_text([&] { qm::import_transaction::import_text(store, request); }),
              qm::capture_revisions::REVISION_ONLY);
    // A withdrawn frame must come with the provisional state.
    EXPECT_EQ(error_text([&] { capture(v1, revision(v2 + "  ", "withdrawn", v2 + "  ")); }),
              "Open capture revisions require their checked PokerStars reader and framing state");

    // Sealed: final; conflicting bytes are refused.
    const auto sealed = capture(v2 + "  \n", revision(v2 + "  \n", "sealed", v2 + "  "));
    EXPECT_EQ(sealed.capture_revision["mode"], "sealed");
    EXPECT_EQ(sealed.capture_revision["owns_publication"], false);
    // This is a pure append that names the right version, and would have been accepted before the
    // seal.
    EXPECT_EQ(error_text([&] { publish(v2 + "  \n ", v2 + "  \n"); }), qm::capture_revisions::SEALED_CONFLICT);
    EXPECT_EQ(hand(store, "31").status, "complete");
}

TEST_F(CaptureImport, TheRevisionLimitWithdrawsTheHandUntilItIsSealed) {
    std::string observed = stars_fold_hand("41");
    std::optional<std::string> expected;
    // The loop uses up exactly MAX_OBSERVATIONS versions, each one space longer than the last. The
    // first has no expectation, as the journal is still empty.
    for (int version = 0; version < qm::capture_revisions::MAX_OBSERVATIONS; ++version) {
        const auto result = publish(observed, expected);
        ASSERT_EQ(result.capture_revision["mode"], "unsealed") << version << result.errors.dump();
        ASSERT_FALSE(result.capture_revision.contains("limited"));
        // The order matters: expected must take the version just published before observed grows
        // into the next one.
        expected = observed;
        observed += " ";
    }
    EXPECT_EQ(hand(store, "41").status, "complete");
    // This is version MAX_OBSERVATIONS + 1. The import does not fail; it answers withdrawn with
    // the limited flag and turns the hand pending.
    const auto limited = publish(observed, expected);
    EXPECT_EQ(limited.capture_revision["mode"], "withdrawn");
    EXPECT_EQ(limited.capture_revision["limited"], true);
    EXPECT_EQ(hand(store, "41").status, "pending");

    // Already withdrawn: a job without hands, the previous bytes answered.
    const auto again = publish(observed + " ", observed);
    EXPECT_EQ(again.capture_revision["limited"], true);
    EXPECT_EQ(again.capture_revision["record_end"], static_cast<int64_t>(observed.size()));
    EXPECT_EQ(again.imported + again.duplicates, 0);
    EXPECT_EQ(hand(store, "41").status, "pending");

    // Built from observed without the extra space of the previous call, because observed is still
    // the last version the journal holds.
    const std::string final_text = observed + "\n";
    // Sealing is still possible after the limit and brings the hand back to complete, so a limited
    // record is not stuck in pending.
    const auto sealed = capture(final_text, revision(final_text, "sealed", observed));
    EXPECT_EQ(sealed.capture_revision["mode"], "sealed");
    EXPECT_EQ(hand(store, "41").status, "complete");
}

TEST_F(CaptureImport, AGrownOpenHandIsWithdrawnAndRewritten) {
    const std::string v1 = stars_fold_hand("51");
    ASSERT_EQ(publish(v1).imported, 1);
    const Hand published = hand(store, "51");
    ASSERT_EQ(published.status, "complete");
    // Makes sure there are facts to lose; otherwise the zero count after the withdrawal would
    // prove nothing.
    EXPECT_GT(row_count(store, "SELECT COUNT(*) FROM participant_facts"), 0);
    const int64_t revision_before = store.revision;

    // The record grows by part of a line, no boundary yet: its provisional
    // prefix is imported as withdrawn.
    const auto withdrawn = capture(v1, revision(v1 + "PokerSt", "withdrawn", v1), true);
    EXPECT_EQ(withdrawn.capture_revision["mode"], "withdrawn") << withdrawn.errors.dump();
    EXPECT_EQ(withdrawn.capture_revision["owns_publication"], true);
    // The grown text spells the same record, so its write is a duplicate.
    EXPECT_EQ(withdrawn.duplicates, 1) << withdrawn.to_json().dump();
    const Hand after = hand(store, "51");
    EXPECT_EQ(after.status, "pending");
    // The same row id and creation time show that the hand was rewritten in place, not deleted and
    // inserted again.
    EXPECT_EQ(after.id, published.id);
    EXPECT_EQ(after.created_at, published.created_at);
    EXPECT_EQ(row_count(store, "SELECT COUNT(*) FROM participant_facts"), 0);
    // The whole withdrawal raises the store revision by one step, however many tables it changes.
    EXPECT_EQ(store.revision, revision_before + 1);
    EXPECT_EQ(open_mode(store), "withdrawn:1");
}

// The withdrawal itself, seen on its own: the stored row turns pending with
// the warning and leaves the HUD completion ledger.
TEST_F(CaptureImport, WithdrawingAnOpenHandRewritesItsDerivedRows) {
    const std::string v1 = stars_fold_hand("52");
    ASSERT_EQ(publish(v1).imported, 1);
    const Hand published = hand(store, "52");
    // The row is put in by hand so that its removal can be seen. OR IGNORE covers the case where
    // the import has already added it.
    store.db->exec("INSERT OR IGNORE INTO hud_cache_completions(hand_row_id) VALUES (" + std::to_string(published.id) +
                   ")");
    const int64_t revision_before = store.revision;
    // The callback issues BEGIN itself and leaves ending the transaction to
    // run_import_transaction. The digest passed along must be the one the row holds at that
    // moment.
    qm::import_transaction::run_import_transaction(store, [&] {
        store.db->exec("BEGIN");
        qm::import_capture::retract_open_capture(store, published.id, published.digest, context());
    });
    const Hand after = hand(store, "52");
    EXPECT_EQ(after.status, "pending");
    // The digest covers the canonical hand, so the rewrite gives a new one, and the knowledge row
    // checked below has to be found under that new digest.
    EXPECT_NE(after.digest, published.digest);
    EXPECT_EQ(store.revision, revision_before + 1);
    EXPECT_EQ(row_count(store, "SELECT COUNT(*) FROM hud_cache_completions"), 0);
    EXPECT_EQ(row_count(store, "SELECT COUNT(*) FROM hand_history_knowledge WHERE canonical_digest = '" + after.digest + "'"),
              1);
    const json detail = store.hand(after.id);
    EXPECT_NE(detail.dump().find(qm::import_capture::WITHDRAWAL_WARNING), std::string::npos);
    // The same call again, still with the digest from before the withdrawal. The row has moved on,
    // so the stale digest is refused and a newer state is not overwritten.
    EXPECT_EQ(error_text([&] {
                  qm::import_transaction::run_import_transaction(store, [&] {
                      store.db->exec("BEGIN");
                      qm::import_capture::retract_open_capture(store, published.id, published.digest, context());
                  });
              }),
              "The open captured hand changed before its withdrawal");
}

TEST_F(CaptureImport, AnIndependentCompleteImportTakesThePublicationAway) {
    const std::string text = stars_fold_hand("61");
    ASSERT_EQ(publish(text).imported, 1);
    // The text comes in without a capture source. It counts as a duplicate of the hand, yet it
    // still takes ownership from the capture and leaves a confirmation under its own job.
    const auto pasted = store.import_text(text, "pasted history");
    EXPECT_EQ(pasted.duplicates, 1);
    EXPECT_EQ(open_mode(store), "external:0");
    EXPECT_EQ(row_count(store, "SELECT COUNT(*) FROM capture_record_confirmations WHERE job_id = " +
                               std::to_string(pasted.job_id)),
              1);
    // Later frames of the file neither withdraw nor replace it.
    const auto later = capture(text, revision(text + "Seat", "withdrawn", text), true);
    EXPECT_EQ(later.capture_revision["mode"], "external");
    EXPECT_EQ(later.capture_revision["owns_publication"], false);
    EXPECT_EQ(hand(store, "61").status, "complete");
}

TEST_F(CaptureImport, RetiringAnOwningRecordReturnsItsHandToPendingOnce) {
    const std::string text = stars_fold_hand("71");
    ASSERT_EQ(publish(text).imported, 1);
    // A retirement names the old record exactly, by generation, start, end and hash, and also the
    // generation that replaces it. That last one must fit the context of the request, so GEN_B is
    // passed there as well.
    CaptureRetirement retire;
    retire.source_key = context()["source_key"];
    retire.generation = GEN_A;
    retire.start = 0;
    retire.expected_end = static_cast<int64_t>(text.size());
    retire.expected_sha256 = qm::core::sha256_hex(text);
    retire.current_generation = GEN_B;
    retire.reason = "legacy_rejection_state";
    // Only the provisional flag is wrong here, and the record is left as it was for the valid call
    // that follows.
    EXPECT_EQ(error_text([&] { capture("", retire, false, context(GEN_B)); }),
              "Capture retirement requires its checked reader and provisional state");
    const auto first = capture("", retire, true, context(GEN_B));
    EXPECT_EQ(first.capture_revision, json({{"mode", "retired"}, {"owns_publication", false}}));
    EXPECT_EQ(hand(store, "71").status, "pending");
    EXPECT_EQ(open_mode(store), "retired:0");
    // Read after the first retirement, so the comparison below shows that a repeat changes
    // nothing, though it still answers retired.
    const int64_t revision = store.revision;
    const auto second = capture("", retire, true, context(GEN_B));
    EXPECT_EQ(second.capture_revision["mode"], "retired");
    EXPECT_EQ(store.revision, revision);
    EXPECT_EQ(hand(store, "71").status, "pending");

    // The reason has to be one of the accepted values, and this is checked even for a record that
    // is already retired.
    retire.reason = "gone_fishing";
    EXPECT_EQ(error_text([&] { capture("", retire, true, context(GEN_B)); }),
              "Capture retirement requires an exact checked source reset");
}

TEST_F(CaptureImport, TheJournalIsInstalledExactlyAndRepairedWhenMissing) {
    EXPECT_TRUE(qm::capture_revisions::schema_ready(*store.db));
    // Dropping a single index is enough to make the journal count as not ready.
    store.db->exec("DROP INDEX capture_open_records_hand");
    EXPECT_FALSE(qm::capture_revisions::schema_ready(*store.db));
    // The path is copied and the store closed before a second connection opens the same file. The
    // inner block then ends that connection before the store is reopened.
    const std::string path = store.path;
    store.close();
    {
        qm::core::Connection db(path);
        // The plan only reports what is needed and does not rebuild the index; if it did, the
        // CREATE INDEX below would fail because the name was taken.
        const auto plan = qm::migrations::startup_plan(db);
        EXPECT_EQ(plan.kind, "upgrade");
        EXPECT_EQ(plan.reasons, std::vector<std::string>{"capture_revision_repair"});
        // An index with the right name but another definition is refused, whereas a missing one is
        // repaired. The check goes by layout, not just by name.
        db.exec("CREATE INDEX capture_open_records_hand ON capture_open_records(hand_row_id)");
        EXPECT_EQ(error_text([&] { qm::migrations::startup_plan(db); }),
                  "Capture revision storage has an unsupported layout; preserve the database");
        // Brings the file back to the repairable state, so that opening the store below can
        // restore the index itself.
        db.exec("DROP INDEX capture_open_records_hand");
    }
    Store reopened(path, nullptr, false);
    EXPECT_TRUE(qm::capture_revisions::schema_ready(*reopened.db));
}

}  // namespace
