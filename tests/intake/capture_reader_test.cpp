/*
 * Writes, extends, alters and truncates real history files and checks each scan by its report, the
 * import calls it made, the saved cursor and the rows in a real store. The fixture holds the
 * cursors and the recorded calls, so a second reader in a test resumes from what the first one
 * saved. A scan loads the cursor, passes records to the import callback and then saves the cursor.
 * Many tests therefore depend on order: each scan continues from the file and cursor state that
 * the previous one left.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/intake/capture_reader.hpp"
#include "quill_mark/intake/capture_scan.hpp"
#include "quill_mark/storage/import/import_transaction.hpp"
#include "quill_mark/store/store.hpp"
#include "support/error_text.hpp"
#include "support/stars_hands.hpp"
#include "support/temp_dir.hpp"

using nlohmann::json;
using qm::capture_reader::CaptureReader;
using qm::capture_reader::ImportCall;
using qm::capture_reader::Limits;
using qm::capture_reader::ScanOptions;
using qm::store::Store;
using qm::testing::error_text;
using qm::testing::stars_fold_hand;
using qm::testing::TempDir;

namespace {

// Binary mode keeps the byte count on disk equal to the string's size, which the offset checks
// need. Without append the file is emptied and rewritten in place, so it is still the same file
// and a reset must be noticed from its size or content.
void write_file(const std::string& path, const std::string& text, bool append = false) {
    std::ofstream out(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
    out << text;
}

// The parts of one hand as a poker client writes them.
struct HandParts {
    std::string header, seats, body;
    std::string all() const { return header + seats + body; }
};

// Cuts the hand before its "Table " line and before the first "p1: posts", so the three pieces
// joined give the hand again. The generated hand has to contain both markers.
HandParts parts(const std::string& id) {
    const std::string hand = stars_fold_hand(id);
    const auto table = hand.find("Table ");
    const auto body = hand.find("p1: posts");
    return {hand.substr(0, table), hand.substr(table, body - table), hand.substr(body)};
}

// A hand that was never imported gives "(absent)", which no test can confuse with a real status.
std::string status_of(Store& store, const std::string& hand_id) {
    return store.db->query_text("SELECT status FROM hands WHERE hand_id = '" + hand_id + "'").value_or("(absent)");
}

// A query without a value gives -1, so it cannot pass for a count of zero.
int64_t count(Store& store, const std::string& sql) { return store.db->query_int64(sql).value_or(-1); }

// A reader over durable cursors kept here, importing into a real store.
class CaptureFile : public ::testing::Test {
protected:
    TempDir dir;
    // Resolved first, because root, folder and file are each built from the member before, and the
    // scans refuse links in a path.
    std::string root = std::filesystem::canonical(dir.path()).string();
    std::string folder = root + "/histories";
    std::string file = folder + "/table.txt";
    std::unique_ptr<Store> store;
    std::map<std::string, json> cursors;
    // How many of the coming cursor saves are to fail.
    int failing_saves = 0;
    std::vector<ImportCall> calls;

    void SetUp() override {
        std::filesystem::create_directory(folder);
        store = std::make_unique<Store>(root + "/hands.sqlite3", nullptr, false);
    }

    // The callbacks work on the fixture's map, so every reader made here shares the same durable
    // cursors. A key that was never saved loads as null.
    CaptureReader reader(Limits limits = {}) {
        return CaptureReader([this](const std::string& key) { return cursors.count(key) ? cursors[key] : json(); },
                             [this](const std::string& key, const json& cursor) {
                                 if (failing_saves > 0) {
                                     // Counted down before throwing, so a value of 1 fails one
                                     // save and lets the retry succeed.
                                     --failing_saves;
                                     throw std::runtime_error("disk full");
                                 }
                                 cursors[key] = cursor;
                             },
                             limits);
    }

    qm::capture_reader::ImportCallback importer() {
        // The call is recorded before the import runs, so it is kept even if the import throws.
        return [this](const ImportCall& call) {
            calls.push_back(call);
            return qm::capture_reader::import_into(*store, call);
        };
    }

    // Takes the device and inode of the root as they are now. These identify the directory itself,
    // so another one put at the same path can be told apart.
    qm::capture_reader::RootObservation observation() const {
        struct stat status {};
        ::stat(root.c_str(), &status);
        return qm::capture_reader::root_observation(root, static_cast<int64_t>(status.st_dev),
                                                    static_cast<int64_t>(status.st_ino));
    }

    // Options for a scan below the observed root. A reader with end-of-file reconciliation needs
    // the source context and refuses plain options, as a later test shows.
    ScanOptions rooted(json review = nullptr) const {
        ScanOptions options;
        options.include_source_context = true;
        options.root = observation();
        options.review_fingerprint = std::move(review);
        return options;
    }

    static Limits reconciled() {
        Limits limits;
        limits.reconcile_eof = true;
        return limits;
    }
};

TEST_F(CaptureFile, EndOfFileReconciliationFollowsTheLastRecord) {
    auto capture = reader(reconciled());
    const auto importer_of = importer();
    const HandParts third = parts("303");
    // Two hands closed by blank lines and the bare header of a third, as if the client were still
    // writing it.
    write_file(file, stars_fold_hand("301") + "\n\n" + stars_fold_hand("302") + "\n\n" + third.header);
    auto report = capture.scan(file, importer_of, rooted());
    EXPECT_EQ(report["imported"], 2) << report.dump();
    EXPECT_EQ(report["callback_count"], 2);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(std::get<qm::capture_revisions::CaptureRevision>(*calls[0].frame).mode, "sealed");
    // The cursor stops at the start of the third hand, not at the end of the file; the header's
    // bytes are what is still pending.
    const int64_t third_start = report["offset"];
    EXPECT_EQ(report["pending_bytes"], static_cast<int64_t>(third.header.size()));

    // Its table and seat lines: a provisional import without a frame.
    write_file(file, third.seats, true);
    report = capture.scan(file, importer_of, rooted());
    EXPECT_EQ(report["pending"], 1) << report.dump();
    // The hand can already be shown as pending, but without a frame there is no capture revision
    // behind it, and the offset stays where the hand begins.
    EXPECT_FALSE(calls.back().frame.has_value());
    EXPECT_TRUE(calls.back().provisional);
    EXPECT_EQ(status_of(*store, "303"), "pending");
    EXPECT_EQ(report["offset"], third_start);

    // The summary without a blank line: published complete, cursor kept.
    write_file(file, third.body, true);
    report = capture.scan(file, importer_of, rooted());
    // The text is complete but no blank line follows, so it is published as unsealed. Keeping the
    // offset at its start means that later scans read the whole record again and notice if it
    // grows.
    EXPECT_EQ(std::get<qm::capture_revisions::CaptureRevision>(*calls.back().frame).mode, "unsealed");
    EXPECT_EQ(status_of(*store, "303"), "complete");
    EXPECT_EQ(report["offset"], third_start);
    // The cursor remembers the unsealed record, which lets a later scan seal or retire it.
    EXPECT_EQ(cursors.begin()->second["open_record"]["mode"], "unsealed");

    // A blank line seals it and moves the cursor past it.
    write_file(file, "\n", true);
    // Just one newline was added, yet the record is imported again, because its mode changes from
    // unsealed to sealed.
    report = capture.scan(file, importer_of, rooted());
    EXPECT_EQ(std::get<qm::capture_revisions::CaptureRevision>(*calls.back().frame).mode, "sealed");
    EXPECT_EQ(report["offset"], static_cast<int64_t>(std::filesystem::file_size(file)));
    // A sealed record needs no more watching, so the cursor drops it once the offset has moved
    // past.
    EXPECT_FALSE(cursors.begin()->second.contains("open_record"));
    EXPECT_EQ(status_of(*store, "303"), "complete");

    // Unchanged: nothing is imported, nothing of the history is read again.
    const std::size_t made = calls.size();
    report = capture.scan(file, importer_of, rooted());
    EXPECT_EQ(calls.size(), made);
    EXPECT_EQ(report["changed"], false);
    // No byte is streamed as history. The next check still allows up to 12,288 bytes of other
    // reading, a bound that does not grow with the file.
    EXPECT_EQ(report["stream_bytes"], 0);
    EXPECT_LE(report["bytes_read"].get<int64_t>(), 3 * 4096);
}

TEST_F(CaptureFile, AnUnchangedProvisionalPrefixIsNotImportedAgain) {
    // No reconciliation here, so plain options without a root are accepted.
    auto capture = reader();
    const auto importer_of = importer();
    const HandParts hand = parts("311");
    write_file(file, hand.header + hand.seats);
    ScanOptions plain;
    auto report = capture.scan(file, importer_of, plain);
    EXPECT_EQ(report["pending"], 1) << report.dump();
    // More of a line that is not ended: the prefix and its digest are the
    // same, so nothing is imported again.
    write_file(file, "p1: po", true);
    report = capture.scan(file, importer_of, plain);
    EXPECT_EQ(report["changed"], true);
    EXPECT_EQ(calls.size(), 1u) << report.dump();
    // The six bytes of "p1: po" count as pending although they are not part of the imported
    // prefix, which ends at the last whole line.
    EXPECT_EQ(report["pending_bytes"], static_cast<int64_t>(hand.header.size() + hand.seats.size() + 6));
}

TEST_F(CaptureFile, ResetsMintANewGenerationAndRetireTheOldOne) {
    auto capture = reader(reconciled());
    const auto importer_of = importer();
    const std::string first = stars_fold_hand("321");
    write_file(file, first);  // published unsealed, owns its hand
    auto report = capture.scan(file, importer_of, rooted());
    const std::string generation = report["source_generation"];
    ASSERT_EQ(status_of(*store, "321"), "complete");

    // The first bytes change while the file grows.
    std::string changed = first;
    // Replaces one letter without moving any other byte. The file also grows, so its size alone
    // would look like ordinary appending.
    changed[first.find("Alpha")] = 'B';
    write_file(file, changed + "\n\n" + stars_fold_hand("322") + "\n\n");
    report = capture.scan(file, importer_of, rooted());
    EXPECT_EQ(report["reset_reason"], "file_prefix_or_suffix_changed");
    EXPECT_NE(report["source_generation"], generation);
    // The first call published the hand as unsealed. The second one retires that record before
    // anything of the new generation is imported, so the old generation does not go on owning the
    // hand.
    EXPECT_TRUE(std::holds_alternative<qm::capture_revisions::CaptureRetirement>(*calls[1].frame));
    // The retirement is also stored in the database, under the generation that ended.
    EXPECT_EQ(count(*store, "SELECT COUNT(*) FROM capture_open_records WHERE mode = 'retired' AND source_generation = '" +
                                generation + "'"),
              1);

    // Truncation.
    write_file(file, stars_fold_hand("323"));
    report = capture.scan(file, importer_of, rooted());
    EXPECT_EQ(report["reset_reason"], "file_truncated");

    // A cursor stored as a JSON array.
    cursors.begin()->second = json::array({1, 2});
    CaptureReader fresh = reader(reconciled());
    report = fresh.scan(file, importer_of, rooted());
    EXPECT_EQ(report["reset_reason"], "invalid_cursor_state");
    EXPECT_TRUE(qm::capture_reader::valid_cursor(cursors.begin()->second, 4096));

    // Another selection.
    ScanOptions selected = rooted();
    // The text and the room are as before. Naming a selection where there was none is enough for a
    // reset, because the file has to be read again under that choice.
    selected.selection = {
        {"schema_version", 1}, {"format", "pokerstars_english_draw"}, {"format_version", 1}, {"room", "PokerStars"}};
    report = fresh.scan(file, importer_of, selected);
    EXPECT_EQ(report["reset_reason"], "source_selection_changed") << report.dump();
}

TEST_F(CaptureFile, AChangedReviewReplaysTheFileFromTheStart) {
    Limits small;
    small.chunk_bytes = 256;
    small.max_hand_bytes = 1024;
    // The smallest scan budget a reader accepts: one hand of 1024 bytes plus a chunk of 256 makes
    // 1280. It spreads the file over several scans, so the replay can be seen while it is
    // unfinished.
    small.max_scan_bytes = 1280;
    small.fingerprint_bytes = 256;
    auto capture = reader(small);
    const auto importer_of = importer();
    const HandParts tail = parts("333");
    std::string history;
    for (const char* id : {"331", "332", "334", "335"}) history += stars_fold_hand(id) + "\n\n";
    // Four closed hands come first and the open hand 333 last, so each full pass ends on a
    // provisional tail.
    write_file(file, history + tail.header + tail.seats);
    ScanOptions options = rooted();
    options.review_fingerprint = std::string(64, 'a');
    auto report = capture.scan(file, importer_of, options);
    while (report["has_more"] == true) report = capture.scan(file, importer_of, options);
    ASSERT_EQ(status_of(*store, "333"), "pending");

    // The file is untouched; a different review fingerprint alone starts the replay.
    options.review_fingerprint = std::string(64, 'b');
    report = capture.scan(file, importer_of, options);
    EXPECT_EQ(report["reset_reason"], "source_review_changed");
    ASSERT_TRUE(report.contains("review_replay")) << report.dump();
    EXPECT_EQ(report["review_replay"]["tail_pending"], true);
    // The old fingerprint stays in the cursor until the replay has reached the end, so an
    // interrupted replay is not taken for a finished one. The new one appears only after the loop
    // below.
    EXPECT_EQ(cursors.begin()->second["review_fingerprint"], std::string(64, 'a'));
    while (report["has_more"] == true) report = capture.scan(file, importer_of, options);
    EXPECT_FALSE(report.contains("review_replay"));
    EXPECT_EQ(cursors.begin()->second["review_fingerprint"], std::string(64, 'b'));
    EXPECT_FALSE(cursors.begin()->second.contains("review_replay"));
}

TEST_F(CaptureFile, ALegacyCursorWithAnOpenRecordIsRetiredAndCapturedAfresh) {
    auto capture = reader(reconciled());
    const auto importer_of = importer();
    write_file(file, stars_fold_hand("341"));
    capture.scan(file, importer_of, rooted());
    // A reference into the map, so the edits below change the stored cursor itself. Errors without
    // consumed_errors give it the legacy form.
    json& cursor = cursors.begin()->second;
    ASSERT_TRUE(cursor.contains("open_record"));
    cursor["errors"] = json::array({"An older rejection"});
    cursor.erase("consumed_errors");
    // A new reader, which has to work from the edited cursor.
    CaptureReader later = reader(reconciled());
    const auto report = later.scan(file, importer_of, rooted());
    EXPECT_EQ(report["reset_reason"], "legacy_rejection_state") << report.dump();
    EXPECT_EQ(report["blocked"], false);
    // The open record of the old cursor is retired and the same hand is captured again under a new
    // one, so there is one row of each mode and the hand stays complete.
    EXPECT_EQ(count(*store, "SELECT COUNT(*) FROM capture_open_records WHERE mode = 'retired'"), 1);
    EXPECT_EQ(count(*store, "SELECT COUNT(*) FROM capture_open_records WHERE mode = 'unsealed'"), 1);
    EXPECT_EQ(status_of(*store, "341"), "complete");
}

TEST_F(CaptureFile, OversizedRecordsBlockTheFile) {
    auto capture = reader();
    const auto importer_of = importer();
    std::string hand = "PokerStars Hand #1: x\n";
    // Pads the first hand to 2,097,153 bytes, one more than the limit. The second hand behind it
    // must not be reached, since the cursor is kept at byte 0.
    hand += std::string(2097153 - hand.size(), 'a');
    write_file(file, hand + "\nPokerStars Hand #2: y\n");
    auto report = capture.scan(file, importer_of, ScanOptions{});
    EXPECT_EQ(report["blocked"], true);
    EXPECT_EQ(report["issues"][0],
              "PokerStars hand at byte 0 exceeds the 2,097,152-byte hand limit; cursor retained");
    // The reader gives up soon after passing the limit: at most one hand plus one 65,536-byte
    // chunk is held, 2,162,688 bytes together.
    EXPECT_LE(report["max_buffer_bytes"].get<int64_t>(), 2097152 + 65536);

    const std::string big = folder + "/export.json";
    // With its two brackets the file has 16,777,218 bytes, two over the limit.
    write_file(big, "[" + std::string(16777216, ' ') + "]");
    report = capture.scan(big, importer_of, ScanOptions{});
    EXPECT_EQ(report["blocked"], true);
    EXPECT_EQ(report["issues"][0],
              "JSON capture exceeds the 16,777,216-byte full-file limit; split the export or import a smaller file");
    // Just 8,192 bytes are read from a file of 16 MiB, so the refusal does not need the content to
    // be loaded.
    EXPECT_EQ(report["bytes_read"], 4096 * 2);
    EXPECT_TRUE(calls.empty());
}

TEST_F(CaptureFile, LinksAreNeverFollowed) {
    auto capture = reader();
    const auto importer_of = importer();
    write_file(folder + "/real.txt", stars_fold_hand("351"));
    // The target is a good history inside the root, so the link itself is the only reason to
    // block.
    std::filesystem::create_symlink(folder + "/real.txt", file);
    auto report = capture.scan(file, importer_of, rooted());
    EXPECT_EQ(report["blocked"], true);
    EXPECT_TRUE(calls.empty());
    // A link in the file's place is something present, so it does not prove that the source is
    // gone.
    EXPECT_FALSE(capture.rooted_source_absent(file, observation()));

    const std::string other = root + "/elsewhere";
    std::filesystem::create_directory(other);
    write_file(other + "/table.txt", stars_fold_hand("352"));
    // Here the file is regular and a folder on the way to it is the link. Checking only the last
    // part of the path would miss this.
    std::filesystem::create_directory_symlink(other, root + "/linked");
    report = capture.scan(root + "/linked/table.txt", importer_of, rooted());
    EXPECT_EQ(report["blocked"], true);
    EXPECT_TRUE(calls.empty());
    EXPECT_FALSE(capture.rooted_source_absent(root + "/linked/table.txt", observation()));
    // Without a root the final link is refused too.
    report = capture.scan(file, importer_of, ScanOptions{});
    EXPECT_EQ(report["blocked"], true);
    EXPECT_TRUE(calls.empty());
}

TEST_F(CaptureFile, AbsenceIsProvedOnlyBelowTheObservedRoot) {
    auto capture = reader();
    // The folder exists and the file does not, which is the plain case of proved absence.
    EXPECT_TRUE(capture.rooted_source_absent(file, observation()));
    write_file(root + "/plain", "x");
    // The parent is a regular file, so nothing can exist below it and the source counts as absent.
    EXPECT_TRUE(capture.rooted_source_absent(root + "/plain/table.txt", observation()));
    write_file(file, "x");
    EXPECT_FALSE(capture.rooted_source_absent(file, observation()));
    auto replaced = observation();
    // Stands for another directory at the root's path. The file really is gone by then, so only
    // the mismatch can make the answer false: what is missing below a different root says nothing
    // about the observed one.
    replaced.inode += 1;
    std::filesystem::remove(file);
    EXPECT_FALSE(capture.rooted_source_absent(file, replaced));
    // A path outside the root is not judged, whether or not it exists.
    EXPECT_FALSE(capture.rooted_source_absent("/elsewhere/table.txt", observation()));
}

TEST_F(CaptureFile, AFailedCursorSaveRepeatsTheRecordAsADuplicate) {
    auto capture = reader();
    const auto importer_of = importer();
    write_file(file, stars_fold_hand("361") + "\n\n" + stars_fold_hand("362") + "\n\n");
    capture.scan(file, importer_of, rooted());
    // The position after the first two hands, to which the failed save must hold the reader.
    const int64_t offset = cursors.begin()->second["offset"];
    write_file(file, stars_fold_hand("363") + "\n\n", true);
    // The import runs before the cursor is saved. When the save fails, the third hand is already
    // in the store while the offset still points before it.
    failing_saves = 1;
    auto report = capture.scan(file, importer_of, rooted());
    EXPECT_EQ(report["has_more"], true);
    EXPECT_EQ(report["offset"], offset);
    EXPECT_EQ(report["issues"][0], "Capture cursor could not be persisted; the source will be retried: disk full");
    EXPECT_EQ(report["imported"], 1);
    // The same record is read again and the store recognizes it as a duplicate. With this order a
    // failure can repeat a record but not lose one.
    report = capture.scan(file, importer_of, rooted());
    EXPECT_EQ(report["duplicates"], 1) << report.dump();
    EXPECT_EQ(report["has_more"], false);
}

TEST_F(CaptureFile, ReadersAreBuiltWithinTheirLimits) {
    Limits tight;
    // Equal to the largest hand, which leaves no room for the chunk.
    tight.max_scan_bytes = 2097152;
    EXPECT_EQ(error_text([&] { CaptureReader(nullptr, nullptr, tight); }),
              "max_scan_bytes must fit one maximum hand plus a chunk");
    Limits wide;
    // Too large a fingerprint is lowered to 65,536 and not refused, unlike the other limits in
    // this test.
    wide.fingerprint_bytes = 100000;
    EXPECT_EQ(CaptureReader(nullptr, nullptr, wide).limits().fingerprint_bytes, 65536);
    Limits zero;
    zero.chunk_bytes = 0;
    EXPECT_EQ(error_text([&] { CaptureReader(nullptr, nullptr, zero); }), "chunk_bytes must be a positive integer");
    // Loading without saving is refused; leaving out both, as in the calls above, is allowed.
    EXPECT_EQ(error_text([&] { CaptureReader([](const std::string&) { return json(); }, nullptr); }),
              "Supply both durable state callbacks or neither");
    // One byte over 2 MiB. The scan budget is raised as well, so that the rule about a hand plus a
    // chunk is met and this limit is the one that fails.
    Limits reconciled_big = reconciled();
    reconciled_big.max_hand_bytes = 2097153;
    reconciled_big.max_scan_bytes = 8388608;
    EXPECT_EQ(error_text([&] { CaptureReader(nullptr, nullptr, reconciled_big); }),
              "Reconciled records are limited to 2 MiB");
    auto capture = reader(reconciled());
    // The reader itself can be built; the missing source context is noticed only when a scan is
    // asked for.
    EXPECT_EQ(error_text([&] { capture.scan(file, importer(), ScanOptions{}); }),
              "EOF reconciliation requires checked reader source context");
}

TEST(CaptureRecordTests, TheLastRecordIsJudgedByItsText) {
    const std::string hand = stars_fold_hand("371");
    // Completeness and termination are separate: the finished text is complete by itself, but only
    // a blank line after it shows that nothing more will follow.
    EXPECT_TRUE(qm::capture_scan::semantically_complete(hand, nullptr));
    EXPECT_FALSE(qm::capture_scan::terminated(hand, nullptr));
    EXPECT_TRUE(qm::capture_scan::terminated(hand + "\n", nullptr));
    // A summary that misses a seat is not complete.
    const std::string cut = hand.substr(0, hand.rfind("Seat 2:"));
    EXPECT_FALSE(qm::capture_scan::semantically_complete(cut, nullptr));
    const HandParts p = parts("372");
    // A header alone gives nothing to import; together with the table and seat lines the whole
    // text is returned.
    EXPECT_EQ(qm::capture_scan::provisional_prefix(p.header), "");
    EXPECT_EQ(qm::capture_scan::provisional_prefix(p.header + p.seats), p.header + p.seats);
    // Real histories end seat lines with a space.
    const std::string spaced = p.header + "Table 'Alpha' 6-max Seat #1 is the button\nSeat 1: p1 ($1 in chips) \n"
                                          "Seat 2: p2 ($1 in chips) is sitting out\nSeat";
    // The unfinished "Seat" at the end is four characters long and is dropped. The lines before it
    // are kept as they are, including the trailing space.
    EXPECT_EQ(qm::capture_scan::provisional_prefix(spaced), spaced.substr(0, spaced.size() - 4));
}

}  // namespace
