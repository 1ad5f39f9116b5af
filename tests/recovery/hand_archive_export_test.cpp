// Portable hand archive preparation on real SQLite files: parts cut greedily
// with the exact prefix and suffix, the sealed index, verified downloads, and
// every withdrawal (cancel, expiry, a changed target, a replaced or grown
// file) removing exactly the files the job created.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "quill_mark/core/hashing.hpp"
#include "quill_mark/hands/hand_archive.hpp"
#include "quill_mark/hands/parser.hpp"
#include "quill_mark/recovery/hand_archive_export.hpp"
#include "quill_mark/reports/report_service.hpp"
#include "quill_mark/store/store.hpp"
#include "support/error_text.hpp"
#include "support/stars_hands.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

using nlohmann::json;
using qm::core::ReportReadError;
using qm::hand_archive_export::Download;
using qm::hand_archive_export::HandArchiveExports;
using qm::hand_archive_export::Identity;
using qm::hand_archive_export::Limits;
using qm::hand_archive_export::Target;
using qm::testing::error_text;
using qm::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// Drives the archive export from admission to clean-up against a real store and a private spool
// parent. A test imports hands, builds a manager, prepares a job and polls it until it settles,
// then compares downloads, status fields and the folders left on disk. The store and the spool
// parent belong to the fixture, while each manager is local to its test and so is destroyed before
// them. The final test needs no database, as it only checks which limits the constructor refuses.
const std::string PREFIX(qm::hand_archive::ARCHIVE_PART_PREFIX);
const std::string SUFFIX(qm::hand_archive::ARCHIVE_PART_SUFFIX);
const std::string CANCELLED = "Hand archive preparation was cancelled.";
const std::string UNAVAILABLE = "The prepared archive file is unavailable or changed. Prepare a new archive.";

// Binary mode keeps the bytes as they are on disk. A file that can't be opened gives an empty
// string rather than an error.
std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// The tests work on one store, and each manager gets a callback that captures this fixture. A
// manager must therefore not outlive the fixture, which holds because the tests keep it in a local
// pointer.
class HandArchiveExport : public ::testing::Test {
protected:
    // Hand numbers start at 100000 on each call, so a second call in one test would import the
    // same numbers again, not further hands.
    void import_hands(int count) {
        for (int i = 0; i < count; ++i) store.import_text(qm::testing::stars_fold_hand(std::to_string(100000 + i)));
    }

    // Reads the store's current epoch, generation and file identity at every call, so an identity
    // taken later reflects a store that has changed in the meantime. The store is passed as a
    // plain pointer and stays owned by the fixture.
    Identity identity() {
        const auto archive = store.archive_identity();
        return {&store, "user", archive.database_epoch, 0, archive.lifecycle_generation, archive.file_identity};
    }
    Target target() { return identity().target(); }

    // The spool parent is set after the adjustment, so no test can move the spool out of the
    // folder that spools() inspects.
    std::unique_ptr<HandArchiveExports> manager(const std::function<void(Limits&)>& adjust = {}) {
        Limits limits;
        if (adjust) adjust(limits);
        limits.temp_parent = spool_parent.path().string();
        return std::make_unique<HandArchiveExports>(
            [this](const Identity& id) {
                // Setting the flag imitates a changed selection without touching the database. It
                // is atomic so that a test can flip it even while the callback runs on another
                // thread.
                if (moved) throw ReportReadError("The database selection changed. Prepare a new hand archive.", 409);
                id.store->assert_archive_identity(id.database_epoch, id.report_lifecycle_generation, id.file_identity);
            },
            limits);
    }

    // Polls the job until its build has settled one way or the other.
    json settled(HandArchiveExports& exports, const std::string& id) {
        // Declared outside the lambda so that the last polled status survives it. If the wait
        // times out, the expectation fails but the caller still gets that last status.
        json job;
        EXPECT_TRUE(qm::testing::eventually([&] {
            job = exports.status(id, target());
            return job["status"] != "preparing" && job["status"] != "cancelling";
        }));
        return job;
    }

    // The part is JSON because callers pass either a part number such as 1 or the string "index".
    // Chunks are joined until next_chunk returns false, so the result is the whole file.
    std::string download(HandArchiveExports& exports, const std::string& id, const json& part) {
        auto file = exports.open_download(id, part, target());
        std::string bytes, chunk;
        while (file->next_chunk(chunk)) bytes += chunk;
        file->close();
        return bytes;
    }

    // The spool folders the manager left in its parent.
    std::vector<fs::path> spools() {
        // Lists everything in the parent, not just folders with the expected prefix, so an empty
        // result means that nothing at all was left there.
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(spool_parent.path())) found.push_back(entry.path());
        return found;
    }

    // The compact archive record texts of the stored hands, in row order.
    std::vector<std::string> record_texts() {
        // Opens a second, read-only connection that must not create a missing file. The
        // surrounding transaction gives the reads one consistent snapshot, and the rollback ends
        // it, as there is nothing to commit.
        qm::core::Connection db(store.path, {.read_only = true, .create = false});
        db.exec("BEGIN");
        qm::report_service::ReportService reports(db);
        std::vector<std::string> texts;
        reports.iter_archive_records(
            [&](const nlohmann::ordered_json& record) { texts.push_back(qm::parser::json_text(record, {.compact = true})); });
        db.exec("ROLLBACK");
        return texts;
    }

    // Order matters here: the store opens a file inside dir, so dir must be constructed before it
    // and destroyed after it.
    TempDir dir;
    TempDir spool_parent;
    qm::store::Store store{dir.file("hands.sqlite3")};
    std::atomic<bool> moved{false};
};

TEST_F(HandArchiveExport, ThreeHandsAreSealedDownloadedVerifiedAndRemovedOnCancel) {
    import_hands(3);
    auto exports = manager();
    const json admitted = exports->prepare(identity());
    // Admission returns before the archive is built, which is why the tests poll for the outcome
    // instead of reading it from this reply.
    EXPECT_EQ(admitted["status"], "preparing");
    const std::string id = admitted["id"];
    EXPECT_EQ(id.size(), 64u);
    const json job = settled(*exports, id);
    ASSERT_EQ(job["status"], "ready") << job.dump();
    EXPECT_EQ(job["phase"], "ready");
    EXPECT_EQ(job["records_written"], 3);
    // A lower bound is used because the countdown is already running by the time the status is
    // read.
    EXPECT_GT(job["expires_in_seconds"].get<double>(), 590);
    const json& manifest = job["manifest"];
    ASSERT_EQ(manifest["parts"].size(), 1u);
    EXPECT_EQ(manifest["records"], 3);

    const std::string part = download(*exports, id, 1);
    EXPECT_EQ(static_cast<int64_t>(part.size()), manifest["parts"][0]["bytes"]);
    // The digest is recomputed from the downloaded bytes, so it ties the manifest to what a client
    // really receives.
    EXPECT_EQ(qm::core::sha256_hex(part), manifest["parts"][0]["sha256"]);
    EXPECT_TRUE(part.starts_with(PREFIX) && part.ends_with(SUFFIX));
    const auto records = qm::hand_archive::parse_archive(part);
    ASSERT_EQ(records.size(), 3u);
    // Checks the exact layout: the prefix, the records in row order with a single comma between
    // them, then the suffix. An extra space or newline anywhere would fail.
    EXPECT_EQ(part, PREFIX + record_texts()[0] + "," + record_texts()[1] + "," + record_texts()[2] + SUFFIX);

    const std::string index_text = download(*exports, id, "index");
    EXPECT_EQ(qm::core::sha256_hex(index_text), manifest["index"]["sha256"]);
    const json index = json::parse(index_text);
    EXPECT_EQ(index["export_format"], "quillmark.hand_archive_index");
    EXPECT_EQ(index["archive_id"], id);
    EXPECT_EQ(index["records"], 3);
    EXPECT_EQ(index["parts"], manifest["parts"]);
    // The job's byte count covers the index as well as the part, so the two downloads together
    // must add up to it.
    EXPECT_EQ(job["bytes_written"].get<int64_t>(), static_cast<int64_t>(part.size() + index_text.size()));

    // Owner-only files in an owner-only folder.
    const auto folders = spools();
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_TRUE(folders[0].filename().string().starts_with("quillmark-hand-archive-"));
    // lstat looks at the path itself rather than following a link, and the 0777 mask strips the
    // file type so that only the permission bits are compared.
    struct stat info {};
    ASSERT_EQ(::lstat(folders[0].c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::lstat((folders[0] / "quillmark-hands-0001.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // A ready archive still occupies the manager's one place. A second request is refused until
    // the first is cancelled or finished.
    EXPECT_NE(error_text([&] { exports->prepare(identity()); }).find("Cancel or finish the existing hand archive"),
              std::string::npos);
    // The manifest disappears from the reply to the cancel itself, before the job has necessarily
    // finished its clean-up. The final state has to be polled for separately.
    EXPECT_EQ(exports->cancel(id, target())["manifest"], nullptr);
    const json cancelled = settled(*exports, id);
    EXPECT_EQ(cancelled["status"], "cancelled");
    EXPECT_EQ(cancelled["phase"], "cancelled");
    EXPECT_EQ(cancelled["error"], CANCELLED);
    EXPECT_TRUE(spools().empty());
    // A withdrawn job answers a download with its own stored error, not with a general message
    // about a missing part.
    EXPECT_EQ(error_text([&] { exports->open_download(id, 1, target()); }), CANCELLED);

    // A finished, clean job gives way to the next one; its id is retired.
    const std::string next = exports->prepare(identity())["id"];
    EXPECT_NE(next, id);
    EXPECT_EQ(error_text([&] { exports->status(id, target()); }),
              "The hand archive job does not exist or has been retired.");
    EXPECT_EQ(settled(*exports, next)["status"], "ready");
    // Closing the manager also removes a ready archive that nobody cancelled, so the spool parent
    // is empty again.
    exports->close();
    EXPECT_TRUE(spools().empty());
}

TEST_F(HandArchiveExport, AnEmptyDatabaseIsOnePartOfPrefixAndSuffix) {
    auto exports = manager();
    const std::string id = exports->prepare(identity())["id"];
    const json job = settled(*exports, id);
    ASSERT_EQ(job["status"], "ready") << job.dump();
    // No records still means one part, holding the prefix directly followed by the suffix.
    // Consumers can rely on part 1 existing, and the index lists it with a count of 0.
    EXPECT_EQ(download(*exports, id, 1), PREFIX + SUFFIX);
    const json index = json::parse(download(*exports, id, "index"));
    EXPECT_EQ(index["records"], 0);
    ASSERT_EQ(index["parts"].size(), 1u);
    EXPECT_EQ(index["parts"][0]["records"], 0);
    EXPECT_EQ(error_text([&] { exports->open_download(id, 2, target()); }), "The requested archive part does not exist.");
}

TEST_F(HandArchiveExport, PartsAreCutGreedilyToTheLastByte) {
    import_hands(3);
    const auto texts = record_texts();
    ASSERT_EQ(texts.size(), 3u);
    // Sizes are in bytes of the compact text, the same unit as the part limit.
    const auto r = [&](int i) { return static_cast<int64_t>(texts[i].size()); };
    const int64_t frame = static_cast<int64_t>(PREFIX.size() + SUFFIX.size());
    // The 1 is the comma between two records. With a frame of 100 bytes and records of 500 each,
    // this gives 100 + 500 + 1 + 500 = 1101.
    const int64_t two = frame + r(0) + 1 + r(1);
    struct Case {
        int64_t part_bytes;
        std::vector<int64_t> records_per_part;
    };
    // With those same sizes, a limit of 1101 takes two records, and a third would need 1602, so it
    // goes to part 2. At 1100 even the second record is one byte too many, so each gets its own
    // part. At 1602 all three fit in one.
    const Case cases[] = {
        {two, {2, 1}},                      // records fill part 1 to its last byte
        {two - 1, {1, 1, 1}},               // one byte less: the second record starts part 2
        {frame + r(0) + 1 + r(1) + 1 + r(2), {3}},
    };
    for (const auto& c : cases) {
        // Each case gets a new manager over the same stored hands, so only the part limit differs
        // between runs.
        auto exports = manager([&](Limits& limits) { limits.part_bytes = c.part_bytes; });
        const std::string id = exports->prepare(identity())["id"];
        const json job = settled(*exports, id);
        ASSERT_EQ(job["status"], "ready") << job.dump();
        const json& parts = job["manifest"]["parts"];
        ASSERT_EQ(parts.size(), c.records_per_part.size()) << c.part_bytes;
        for (size_t i = 0; i < parts.size(); ++i) {
            EXPECT_EQ(parts[i]["records"], c.records_per_part[i]);
            // The limit applies to the whole file including prefix and suffix, not just to the
            // records.
            EXPECT_LE(parts[i]["bytes"].get<int64_t>(), c.part_bytes);
            EXPECT_EQ(parts[i]["filename"], qm::hand_archive_export::part_filename(static_cast<int64_t>(i) + 1));
        }
        // Only this limit is known to be filled exactly by part 1. It shows that the limit is
        // inclusive.
        if (c.part_bytes == two) {
            EXPECT_EQ(parts[0]["bytes"], two);
        }
        exports->close();
    }
}

TEST_F(HandArchiveExport, ARecordThatCannotFitFailsAndLeavesNoFile) {
    import_hands(3);
    const auto texts = record_texts();
    int64_t longest = 0;
    for (const auto& text : texts) longest = std::max<int64_t>(longest, static_cast<int64_t>(text.size()));
    auto exports = manager([&](Limits& limits) {
        // One byte less than the longest record needs on its own. With a frame of 100 and a
        // longest record of 500, the limit is 599 while a part for that record takes 600, so no
        // way of cutting can help.
        limits.part_bytes = static_cast<int64_t>(PREFIX.size() + SUFFIX.size()) + longest - 1;
    });
    const std::string id = exports->prepare(identity())["id"];
    const json job = settled(*exports, id);
    EXPECT_EQ(job["status"], "failed");
    EXPECT_EQ(job["phase"], "failed");
    // One record that doesn't fit fails the whole job. Skipping it would produce an archive that
    // silently lacks a hand.
    EXPECT_EQ(job["error"], "A retained hand exceeds the encoded archive part limit; no hand was omitted.");
    EXPECT_EQ(job["manifest"], nullptr);
    // Failure and clean-up are reported separately: here the job failed, but its files are already
    // gone and nothing remains to be retried.
    EXPECT_FALSE(job["cleanup_pending"].get<bool>());
    EXPECT_TRUE(spools().empty());
}

TEST_F(HandArchiveExport, AReadyArchiveExpires) {
    import_hands(1);
    auto exports = manager([](Limits& limits) { limits.ready_seconds = 0.2; });
    const std::string id = exports->prepare(identity())["id"];
    ASSERT_EQ(settled(*exports, id)["status"], "ready");
    const std::string expired = "The prepared hand archive expired. Prepare a new archive.";
    // A status request that finds it expired withdraws it and says so.
    ASSERT_TRUE(qm::testing::eventually([&] {
        // The request that discovers the expiry throws, while later ones return a normal status.
        // Both outcomes can occur while polling, so the exception is checked and counts as "not
        // yet", and polling goes on until the job reads as cancelled.
        try {
            return exports->status(id, target())["status"] == "cancelled";
        } catch (const ReportReadError& error) {
            EXPECT_EQ(std::string(error.what()), expired);
            return false;
        }
    }));
    EXPECT_EQ(exports->status(id, target())["error"], expired);
    EXPECT_EQ(error_text([&] { exports->open_download(id, 1, target()); }), expired);
    EXPECT_TRUE(spools().empty());
}

TEST_F(HandArchiveExport, AReplacedPartIsRefusedAndKeptWhileTheRestIsRemoved) {
    import_hands(2);
    auto exports = manager();
    const std::string id = exports->prepare(identity())["id"];
    ASSERT_EQ(settled(*exports, id)["status"], "ready");
    const fs::path folder = spools().at(0);
    const fs::path part = folder / "quillmark-hands-0001.json";
    const std::string original = file_bytes(part);
    {
        // The inner scope closes the stream, so all bytes are written before the file is renamed
        // over the part.
        std::ofstream(folder / "replacement", std::ios::binary) << original;
    }
    fs::rename(folder / "replacement", part);  // same name and bytes, new inode

    // The contents are identical, so a digest comparison alone would accept this file. The refusal
    // shows that the identity of the file counts too.
    EXPECT_EQ(error_text([&] { exports->open_download(id, 1, target()); }), UNAVAILABLE);
    const json job = settled(*exports, id);
    EXPECT_EQ(job["status"], "failed");
    EXPECT_EQ(job["phase"], "cleanup_failed");
    EXPECT_NE(job["error"].get<std::string>().find("Archive spool cleanup failed; owned paths remain retained"),
              std::string::npos);
    EXPECT_TRUE(job["cleanup_pending"].get<bool>());
    EXPECT_EQ(file_bytes(part), original);  // the replacement is never deleted
    // Unfinished clean-up keeps the place occupied: no new job is admitted, and closing the
    // manager reports the problem instead of hiding it.
    EXPECT_NE(error_text([&] { exports->prepare(identity()); }).find("Cancel or finish"), std::string::npos);
    EXPECT_NE(error_text([&] { exports->close(); }).find("Archive cleanup is incomplete"), std::string::npos);
}

TEST_F(HandArchiveExport, ADownloadStopsWhenItsFileGrowsOrItsJobIsWithdrawn) {
    import_hands(2);
    auto exports = manager();
    const std::string id = exports->prepare(identity())["id"];
    ASSERT_EQ(settled(*exports, id)["status"], "ready");
    const fs::path part = spools().at(0) / "quillmark-hands-0001.json";
    {
        auto file = exports->open_download(id, 1, target());
        // The temporary stream is closed at the end of this statement, so the extra byte is in the
        // file before the next chunk is asked for. The download was opened earlier and must notice
        // the growth itself.
        std::ofstream(part, std::ios::binary | std::ios::app) << " ";
        std::string chunk;
        EXPECT_EQ(error_text([&] { file->next_chunk(chunk); }), "The prepared archive changed during download.");
    }
    // A new download finds the size changed and withdraws the job; the grown
    // file is still the job's own inode, so the clean-up removes it.
    EXPECT_EQ(error_text([&] { exports->open_download(id, 1, target()); }), UNAVAILABLE);
    const json job = settled(*exports, id);
    EXPECT_EQ(job["status"], "failed");
    EXPECT_EQ(job["phase"], "failed");
    EXPECT_EQ(job["error"], UNAVAILABLE);
    EXPECT_TRUE(spools().empty());
}

TEST_F(HandArchiveExport, AChangedTargetOrADatasetSwitchWithdrawsTheArchive) {
    import_hands(1);
    auto exports = manager();
    std::string id = exports->prepare(identity())["id"];
    ASSERT_EQ(settled(*exports, id)["status"], "ready");
    auto file = exports->open_download(id, "index", target());
    // The download opened just before is still held, so this shows that invalidation reaches
    // running transfers as well as new requests.
    exports->invalidate(qm::hand_archive_export::DATASET_CHANGED);
    std::string chunk;
    EXPECT_EQ(error_text([&] { file->next_chunk(chunk); }), qm::hand_archive_export::DATASET_CHANGED);
    // Gives up the interrupted download before waiting for the job to settle and checking that the
    // spool is empty.
    file.reset();
    json job = settled(*exports, id);
    EXPECT_EQ(job["status"], "cancelled");
    EXPECT_EQ(job["error"], qm::hand_archive_export::DATASET_CHANGED);
    EXPECT_TRUE(spools().empty());

    id = exports->prepare(identity())["id"].get<std::string>();
    ASSERT_EQ(settled(*exports, id)["status"], "ready");
    moved = true;
    // The caller sees the callback's own message, whereas the job stores a different, general one,
    // which the status check below reads.
    EXPECT_EQ(error_text([&] { exports->open_download(id, 1, target()); }),
              "The database selection changed. Prepare a new hand archive.");
    // Restored so that the callback agrees again for the steps that follow. The job stays
    // withdrawn all the same.
    moved = false;
    job = settled(*exports, id);
    EXPECT_EQ(job["status"], "cancelled");
    EXPECT_EQ(job["error"], "The archive database or selection changed. Prepare a new archive.");

    exports->close();
    // Closing is final for a manager: later requests are refused, even though no job is in the
    // way.
    EXPECT_EQ(error_text([&] { exports->prepare(identity()); }), "Hand archive preparation is shutting down.");
}

TEST(HandArchiveExportLimits, OutOfRangeLimitsAreRefused) {
    // Accepts any identity, so a refusal in the cases below can only come from the limits.
    const auto current = [](const Identity&) {};
    struct Case {
        std::function<void(Limits&)> adjust;
        const char* message;
    };
    // Each row starts from default limits and changes a single field, so the message can be traced
    // to that field. Zero is refused for sizes and times, but the free-space message asks for a
    // nonnegative value, so that row uses -1.
    const Case cases[] = {
        {[](Limits& l) { l.part_bytes = 0; }, "Choose a bounded hand archive part limit"},
        {[](Limits& l) { l.part_bytes = 7340033; }, "Choose a bounded hand archive part limit"},
        {[](Limits& l) { l.spool_bytes = 1073741825; }, "Choose a bounded hand archive spool limit"},
        {[](Limits& l) { l.prepare_seconds = 0; }, "Choose a bounded hand archive time limit"},
        {[](Limits& l) { l.ready_seconds = 601; }, "Choose a bounded hand archive time limit"},
        {[](Limits& l) { l.minimum_free_bytes = -1; }, "Choose a nonnegative archive free-space reserve"},
        {[](Limits& l) { l.max_parts = 513; }, "Choose a bounded hand archive part count limit"},
    };
    for (const auto& c : cases) {
        Limits limits;
        c.adjust(limits);
        // The constructor itself must throw. Invalid limits are never left to surface in a later
        // prepare call.
        EXPECT_EQ(error_text([&] { HandArchiveExports(current, limits); }), c.message);
    }
    // A null pointer becomes an empty std::function, which would otherwise only fail when it was
    // first called.
    EXPECT_EQ(error_text([] { HandArchiveExports(nullptr); }), "Hand archive current-context callback is required");
}

}  // namespace
