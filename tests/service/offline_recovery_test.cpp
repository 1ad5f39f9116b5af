// Offline recovery of a refused database: the record files, the guarded
// run, the backups offered, previews and the forward-only apply.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "offline_recovery_fixture.hpp"
#include "quill_mark/core/hashing.hpp"
#include "quill_mark/recovery/offline_recovery.hpp"
#include "quill_mark/service/lifecycle_locks.hpp"
#include "quill_mark/service/offline_recovery_engine.hpp"
#include "quill_mark/storage/schema/database_admission.hpp"
#include "quill_mark/storage/schema/migrations.hpp"
#include "quill_mark/store/store.hpp"
#include "recovery/schema_one_fixture.hpp"
#include "support/damaged_page.hpp"

namespace {

namespace fs = std::filesystem;
namespace engine = qm::offline_recovery_engine;
namespace rec = qm::offline_recovery;
using nlohmann::json;
using qm::testing::RecoveryFolder;
using qm::testing::read_file;

// The code and message of an offline recovery refusal.
template <typename F>
std::pair<std::string, std::string> refusal_of(F&& body) {
    // A std::exception of another type comes back as "(other)", so an unexpected failure shows up
    // in the comparison instead of ending the test. Types outside std::exception, such as the
    // empty Stop structs further down, pass straight through.
    try {
        body();
    } catch (const rec::OfflineRecoveryError& error) {
        return {error.code(), error.what()};
    } catch (const std::exception& error) {
        return {"(other)", error.what()};
    }
    return {"(none)", ""};
}

// An existing file is truncated in place and keeps its inode, so this changes content without
// changing file identity. Tests that need a new generation write a second file and rename it over
// the first. The temporary stream closes at the end of the statement, so the bytes are on the path
// before the next line runs.
void write_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The paths this process has open under `folder`.
std::vector<std::string> open_paths_under(const std::string& folder) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        // A descriptor can vanish between listing and reading, and the listing has one of its own.
        // The error code turns a failed read into an empty path, which does not match the folder
        // prefix.
        std::error_code ignored;
        const auto target = fs::read_symlink(entry.path(), ignored).string();
        if (target.starts_with(folder)) found.push_back(target);
    }
    return found;
}

// The whole tree under a folder: relative path -> (inode, SHA-256).
std::map<std::string, std::pair<uint64_t, std::string>> tree(const std::string& folder) {
    // Keeping the inode beside the hash lets two snapshots differ even when a file was replaced by
    // identical bytes. Directories, modes and timestamps are not recorded, so equal trees say
    // nothing about those.
    std::map<std::string, std::pair<uint64_t, std::string>> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        struct stat status {};
        if (entry.is_regular_file() && ::lstat(entry.path().c_str(), &status) == 0) {
            files[fs::relative(entry.path(), folder).string()] = {status.st_ino,
                                                                  qm::core::sha256_hex(read_file(entry.path().string()))};
        }
    }
    return files;
}

json choices(const RecoveryFolder& f) { return engine::managed_backup_choices(f.root, "user"); }

// Needs at least one offered backup: at(0) throws on an empty list. The row carries the filename
// and selection_id that preview_managed_backup expects, and it goes stale once the backup file is
// touched.
json select_first(const RecoveryFolder& f) {
    const json listed = choices(f);
    return listed["backups"].at(0);
}

// ---------------------------------------------------------------- records

TEST(OfflineRecoveryRecords, ReadingRefusesIrregularOversizedAndMalformedFiles) {
    qm::testing::TempDir dir;
    const std::string good = dir.file("good.json");
    write_bytes(good, "{\"a\":1}\n");
    const std::string padded_ok = dir.file("limit.json");
    // The two braces count towards the limit, so this file is exactly MAX_JSON bytes long. The
    // next one has 2 + MAX_JSON - 1 bytes, one too many. Trailing spaces keep both valid JSON,
    // which leaves size as the deciding difference.
    write_bytes(padded_ok, "{}" + std::string(rec::MAX_JSON - 2, ' '));
    const std::string padded_over = dir.file("over.json");
    write_bytes(padded_over, "{}" + std::string(rec::MAX_JSON - 1, ' '));
    fs::create_symlink(good, dir.file("link.json"));
    // Both names now share one inode with a link count of 2, so limit.json itself also stops being
    // an unlinked file until hard.json is removed below.
    fs::create_hard_link(padded_ok, dir.file("hard.json"));
    write_bytes(dir.file("dup.json"), "{\"a\":1,\"a\":1}");
    write_bytes(dir.file("nan.json"), "{\"a\":NaN}");
    write_bytes(dir.file("array.json"), "[1]");
    struct Case {
        const char* file;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"link.json", "Recovery requires an ordinary, unlinked file: link.json"},
        {"hard.json", "Recovery requires an ordinary, unlinked file: hard.json"},
        {"over.json", "Recovery metadata is too large."},
        {"dup.json", "Recovery metadata contains duplicate fields."},
        {"nan.json", "Recovery metadata is not finite JSON."},
        {"array.json", "Recovery metadata must be an object."},
        {"missing.json", "A required recovery file is missing: missing.json"},
    };
    int hashed = 0;
    // The callback passed to read stands in as a probe for hashing progress: if it was not called,
    // the refusal came before any content was hashed.
    const auto count = [&] { ++hashed; };
    for (const auto& c : cases) {
        hashed = 0;
        EXPECT_EQ(refusal_of([&] { rec::read(dir.file(c.file), count); }), std::make_pair(std::string("unsafe_state"), c.message))
            << c.file;
        if (std::string(c.file) == "over.json") {
            EXPECT_EQ(hashed, 0) << "refused before hashing";
        }
    }
    // The hard link gone, exactly 65,536 bytes are read.
    fs::remove(dir.file("hard.json"));
    const auto read = rec::read(padded_ok, {});
    EXPECT_EQ(read.bytes.size(), rec::MAX_JSON);
    // The hash covers the raw file content including the padding, not a re-serialised form of the
    // parsed value.
    EXPECT_EQ(read.record.sha256, qm::core::sha256_hex(read.bytes));
    EXPECT_TRUE(read.value.is_object());
}

// The third argument of write selects the mode: nullopt asks for an exclusive create, while a
// FileRecord names the generation that may be replaced. Each successful write returns the record
// to pass to the next one, so a caller has to carry it forward.
TEST(OfflineRecoveryRecords, AWriteReplacesOnlyTheExactPreviousGeneration) {
    qm::testing::TempDir dir;
    const std::string path = dir.file("state.json");
    const rec::FileRecord first = rec::write(path, json{{"phase", "prepared"}, {"n", "é"}}, std::nullopt, {});
    // The stored form is compact with sorted keys, raw UTF-8 and one trailing newline. "n"
    // therefore comes before "phase" although it was given second.
    EXPECT_EQ(read_file(path), "{\"n\":\"é\",\"phase\":\"prepared\"}\n");
    EXPECT_EQ(first.mode, 0600);
    // A second exclusive create fails; nothing is overwritten.
    EXPECT_THROW(rec::write(path, json{{"phase", "x"}}, std::nullopt, {}), std::system_error);
    const rec::FileRecord second = rec::write(path, json{{"phase", "preserving"}}, first, {});
    // A new inode shows that the replacement is a separate file moved into place, not an edit of
    // the old one.
    EXPECT_NE(second.inode, first.inode);
    // Over a generation replaced in between (same bytes, another inode).
    write_bytes(dir.file("other"), read_file(path));
    // The path now holds the bytes that `second` describes under a different inode. A check by
    // content alone would accept it, so the refusal has to come from file identity.
    fs::rename(dir.file("other"), path);
    EXPECT_EQ(refusal_of([&] { rec::write(path, json{{"phase", "installing"}}, second, {}); }).second,
              "The active recovery record was replaced.");
    EXPECT_EQ(read_file(path), "{\"phase\":\"preserving\"}\n");
    // By now there has been a create, a failed create, a replacement and a refused replacement.
    // None of these outcomes may leave a temporary file behind.
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".offline-write-")) << entry.path();
    }
}

// ---------------------------------------------------------------- the run

TEST(OfflineRecoveryRun, RefusesOtherPlatformsAndBusyFoldersWithoutTouchingThem) {
    // The platform refusal has to come before the locks are taken, which is why neither lock file
    // may exist afterwards. The successful call that follows shows the folder itself was
    // acceptable.
    RecoveryFolder f;
    engine::Hooks windows;
    windows.platform = qm::core::Platform::Windows;
    EXPECT_EQ(refusal_of([&] { engine::managed_backup_choices(f.root, "user", windows); }).first, "unsupported_platform");
    EXPECT_FALSE(fs::exists(f.root + "/desktop-launch.lock"));
    EXPECT_FALSE(fs::exists(f.root + "/desktop-server.lock"));
    EXPECT_EQ(refusal_of([&] { choices(f); }).first, "(none)");
    EXPECT_EQ(refusal_of([&] { engine::managed_backup_choices(f.root, "other"); }),
              std::make_pair(std::string("invalid_request"), std::string("Choose exactly user or demo.")));
    {
        // A running backend holds the server lock.
        qm::lifecycle_locks::FileLock server(f.root + "/desktop-server.lock", std::chrono::milliseconds(0));
        // The two busy messages tell the cases apart: this one is about the running application,
        // the next about an open database connection. Checking the code alone would not show which
        // guard answered.
        EXPECT_EQ(refusal_of([&] { choices(f); }),
                  std::make_pair(std::string("busy"),
                                 std::string("Close Quillmark and let it finish stopping before offline recovery. No "
                                             "process was signalled.")));
    }
    {
        // An open store holds a shared admission.
        qm::database_admission::DatabaseAdmission shared(f.db);
        // Passing false asks for the shared form, as an open store does. It has to conflict with
        // the admission that recovery takes, or a run could go ahead while another connection is
        // using the database.
        shared.acquire(false);
        EXPECT_EQ(refusal_of([&] { choices(f); }),
                  std::make_pair(std::string("busy"),
                                 std::string("Close every Quillmark database connection before offline recovery. No "
                                             "process was signalled.")));
        shared.close();
    }
    // Locks are released after every run.
    EXPECT_EQ(refusal_of([&] { choices(f); }).first, "(none)");
    // The link leads to the folder that was accepted just above, so the refusal can only come from
    // the link itself.
    const std::string link = f.dir.file("linked");
    fs::create_directory_symlink(f.root, link);
    EXPECT_EQ(refusal_of([&] { engine::managed_backup_choices(link, "user"); }).second,
              "Recovery folders must not be symlinks or other file types.");
}

TEST(OfflineRecoveryRun, AReplacedLockOrACancelStopsAPreviewWithEverythingClosed) {
    RecoveryFolder f;
    f.write_marker();
    engine::Hooks replace;
    bool replaced = false;
    // The hook runs inside the preview, which makes it possible to change the folder at a chosen
    // phase. The flag is set before the files are touched, so the swap happens once even if the
    // phase is reported again.
    replace.progress = [&](const json& event) {
        if (replaced || event["phase"] != "copying_backup") return;
        replaced = true;
        write_bytes(f.root + "/new.lock", "");
        // The run still holds its lock on the old inode, while the path now names a new file that
        // another process could lock. Holding the old lock then excludes nobody, so the run must
        // notice and stop.
        fs::rename(f.root + "/new.lock", f.root + "/desktop-server.lock");
    };
    EXPECT_EQ(refusal_of([&] { engine::preview_recovery(f.root, "user", replace); }).second,
              "A held recovery lock was replaced.");
    EXPECT_TRUE(replaced);

    // The test expects exactly this type back, so an exception raised by a caller's hook must
    // leave the engine unwrapped rather than become an OfflineRecoveryError.
    struct Cancelled : std::runtime_error {
        Cancelled() : std::runtime_error("cancelled by the caller") {}
    };
    engine::Hooks cancel;
    bool copying = false;
    cancel.progress = [&](const json& event) {
        if (event["phase"] == "copying_backup") copying = true;
    };
    // Checks made before the copy pass. The first one after copying_backup is reported throws, so
    // the run is interrupted in the middle of its work and not at the start.
    cancel.check = [&] {
        if (copying) throw Cancelled();
    };
    EXPECT_THROW(engine::preview_recovery(f.root, "user", cancel), Cancelled);
    // After the exception, no lock, backup or candidate under the folder may still be open in this
    // process. A leaked descriptor could keep a lock held and make a later run report busy.
    EXPECT_TRUE(open_paths_under(f.root).empty());
    // The refused database, its marker and the lock files are where they were.
    EXPECT_TRUE(fs::exists(f.db + ".restore-state.json"));
    EXPECT_FALSE(fs::exists(f.db + rec::CONTROL_SUFFIX));
}

// ---------------------------------------------------- candidate and catalogue

TEST(OfflineRecoveryCandidate, SchemaOneIsMigratedAndAFutureSchemaRefused) {
    RecoveryFolder f;
    {
        // The inner scope closes the connection before the preview looks at the file.
        qm::core::Connection backup(f.backup_path());
        backup.exec("UPDATE meta SET value = '48' WHERE key = 'schema_version'");
    }
    // The display record still describes the backup as it was before the edit. A preview that
    // starts from the marker works without that record, as the schema-one case below also shows.
    fs::remove(f.backup_path() + ".json");
    f.write_marker();
    EXPECT_EQ(refusal_of([&] { engine::preview_recovery(f.root, "user"); }).second,
              "The managed backup schema is unsupported or newer than this product.");

    RecoveryFolder old;
    fs::remove(old.backup_path());
    fs::remove(old.backup_path() + ".json");
    qm::testing::create_schema_one(old.backup_path());
    old.write_marker();
    std::vector<std::string> phases;
    engine::Hooks hooks;
    hooks.progress = [&](const json& event) { phases.push_back(event["phase"]); };
    const json preview = engine::preview_recovery(old.root, "user", hooks);
    // The schema-one file holds two hands and the ordinary fixture backup three, so this number
    // also shows that the replaced file was the one read.
    EXPECT_EQ(preview["counts"]["hand_count"], 2);
    EXPECT_EQ(preview["resume"], false);
    // The phrase ends in the first 12 characters of the fingerprint. For one starting
    // 0123456789abcdef it would be "RECOVER user 0123456789ab".
    EXPECT_EQ(preview["confirmation"], "RECOVER user " + preview["fingerprint"].get<std::string>().substr(0, 12));
    EXPECT_NE(std::find(phases.begin(), phases.end(), "copying_backup"), phases.end());
    const std::string job = old.job_folder(preview);
    // The plan is found through the fingerprint in its file name, and it names the candidate
    // relative to the job folder.
    const json plan = json::parse(read_file(job + "/plan-" + preview["fingerprint"].get<std::string>() + ".json"));
    const std::string candidate = job + "/" + plan["candidate_file"].get<std::string>();
    // This has to run before the connection below is opened, because SQLite may create such
    // companion files itself. A candidate is installed as a single file, so content still waiting
    // in a journal would be left behind.
    for (const char* suffix : {"-wal", "-shm", "-journal"}) EXPECT_FALSE(fs::exists(candidate + suffix));
    qm::core::Connection db(candidate);
    EXPECT_EQ(qm::migrations::meta_value(db, "schema_version"), std::to_string(qm::migrations::SCHEMA_VERSION));
    EXPECT_EQ(qm::migrations::meta_value(db, "mutation_epoch_required"), "1");
    // Folder watching is switched off and its list emptied in the candidate. The comparison is on
    // the stored text, so the spacing counts too.
    EXPECT_EQ(qm::migrations::meta_value(db, "watch"), "{\"folders\": [], \"enabled\": false}");
    // The epoch shown in the preview has to be the one already stored in the candidate, because
    // the candidate's bytes are what apply installs.
    EXPECT_EQ(qm::migrations::meta_value(db, "database_epoch"), preview["database_epoch"].get<std::string>());
    EXPECT_EQ(preview["database_epoch"].get<std::string>().size(), 32u);
}

TEST(OfflineRecoveryCatalog, OffersTheNewestTwentyFourValidBackups) {
    RecoveryFolder f;
    const json display = json::parse(read_file(f.backup_path() + ".json"));
    // Each copy has the same bytes, so the size and hash in the cloned record stay true and only
    // filename and role need changing. The explicit times make the order predictable, since files
    // copied within one test could otherwise be too close together to rank.
    const auto copy_as = [&](const std::string& name, const std::string& role, int64_t seconds) {
        fs::copy_file(f.backup_path(), f.backups + "/" + name);
        json record = display;
        record["filename"] = name;
        record["role"] = role;
        write_bytes(f.backups + "/" + name + ".json", record.dump());
        const timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ::utimensat(AT_FDCWD, (f.backups + "/" + name).c_str(), times, AT_SYMLINK_NOFOLLOW);
    };
    // Checkpoints carry no stamp in their names and sort before stamped ones.
    for (int i = 0; i < 25; ++i) {
        copy_as("quillmark-before-upgrade-" + qm::core::sha256_hex(std::to_string(i)) + ".sqlite3", "before_upgrade",
                1000000 + i);
    }
    for (int i = 0; i < 3; ++i) copy_as("quillmark-zz-manual-" + std::to_string(i) + ".sqlite3", "manual", 2000000 + i);
    // The fixture's own backup would count as a further valid entry, so it is removed. That leaves
    // 25 + 3 = 28 candidates for 24 places: three manual ones and the upgrades numbered 24 down to
    // 4, with 3 to 0 cut off.
    fs::remove(f.backup_path());
    fs::remove(f.backup_path() + ".json");
    const json listed = choices(f);
    ASSERT_EQ(listed["backups"].size(), 24u);
    EXPECT_EQ(listed["truncated"], true);
    EXPECT_EQ(listed["verified"], false);
    EXPECT_EQ(listed["backups"][0]["filename"], "quillmark-zz-manual-2.sqlite3");
    EXPECT_EQ(listed["backups"][1]["filename"], "quillmark-zz-manual-1.sqlite3");
    EXPECT_EQ(listed["backups"][2]["filename"], "quillmark-zz-manual-0.sqlite3");
    // The upgrade names contain hashes, so their alphabetical order has nothing to do with their
    // age. Finding number 24 first among them shows that they are ranked by time.
    EXPECT_EQ(listed["backups"][3]["filename"],
              "quillmark-before-upgrade-" + qm::core::sha256_hex("24") + ".sqlite3");
}

TEST(OfflineRecoveryCatalog, ChoicesAreRefusedWhenMissingTouchedMisdescribedOrPending) {
    RecoveryFolder f;
    // Without its display metadata a backup is not offered, nor selectable.
    const std::string bare = "quillmark-bare.sqlite3";
    fs::copy_file(f.backup_path(), f.backups + "/" + bare);
    const json listed = choices(f);
    ASSERT_EQ(listed["backups"].size(), 1u);
    EXPECT_EQ(listed["backups"][0]["filename"], f.backup);
    // The made-up selection id could not match anything, yet the answer is about the missing
    // record. The metadata is therefore read before the selection is compared.
    EXPECT_EQ(refusal_of([&] { engine::preview_managed_backup(f.root, "user", bare, std::string(64, 'a')); }).second,
              "A required recovery file is missing: " + bare + ".json");

    // Touched after listing: its selection is stale.
    const json row = listed["backups"][0];
    // Only the timestamps move, to five seconds after the epoch. The bytes stay the same, so the
    // selection id must depend on more than content.
    const timespec later[2] = {{5, 0}, {5, 0}};
    ::utimensat(AT_FDCWD, f.backup_path().c_str(), later, AT_SYMLINK_NOFOLLOW);
    EXPECT_EQ(refusal_of([&] { engine::preview_managed_backup(f.root, "user", f.backup, row["selection_id"]); }),
              std::make_pair(std::string("stale_backup"), std::string("The selected backup changed. Reload the backup list.")));

    // A size written as 1.0 does not identify the file.
    json display = json::parse(read_file(f.backup_path() + ".json"));
    const std::string original_display = read_file(f.backup_path() + ".json");
    // JSON keeps integers and floating-point numbers apart: a size of 4096 becomes 4096.0 here.
    // The value is equal but the type is not, and the identity check insists on an integer.
    display["size"] = static_cast<double>(display["size"].get<int64_t>());
    ASSERT_NE(display.dump().find(".0"), std::string::npos);
    write_bytes(f.backup_path() + ".json", display.dump());
    EXPECT_EQ(refusal_of([&] { engine::preview_managed_backup(f.root, "user", f.backup, std::string(64, 'a')); }).first,
              "backup_identity");
    // The same record that makes a direct preview fail simply drops its backup from the list. The
    // bare copy is still in the folder too, but has no record, so nothing remains to offer.
    EXPECT_TRUE(choices(f)["backups"].empty());
    write_bytes(f.backup_path() + ".json", original_display);

    // Another recovery waits: nothing else is offered until it is settled.
    f.write_marker();
    EXPECT_EQ(refusal_of([&] { choices(f); }).first, "recovery_pending");
    // This row has been stale since the file was touched, yet the code is recovery_pending and not
    // stale_backup. The pending check therefore comes before the selection is examined.
    EXPECT_EQ(refusal_of([&] { engine::preview_managed_backup(f.root, "user", f.backup, row["selection_id"]); }).first,
              "recovery_pending");
}

// ---------------------------------------------------------------- previews

// The backup is checked by SQLite while it is hashed: a damaged page is
// refused, and a backup whose bytes its record also misdescribes is refused
// for that first.
TEST(OfflineRecoveryPreview, ADamagedBackupIsRefusedAndNothingIsPrepared) {
    RecoveryFolder f;
    qm::testing::damage_root_page(f.backup_path(), "hands");
    const std::string damaged = read_file(f.backup_path());
    const std::string live = read_file(f.db);
    // The list is read afresh on each call so that the selection id belongs to the current files.
    // An older row could be refused as stale before the backup's content is examined.
    const auto preview = [&] {
        const json row = select_first(f);
        return refusal_of([&] { engine::preview_managed_backup(f.root, "user", row["filename"], row["selection_id"]); });
    };
    EXPECT_EQ(preview(), std::make_pair(std::string("backup_identity"),
                                        std::string("Actual backup bytes disagree with its dataset metadata.")));

    json display = json::parse(read_file(f.backup_path() + ".json"));
    // With the hash now matching the damaged bytes, the identity check passes and the integrity
    // check gets to answer. Without this step the first refusal would hide the second.
    display["sha256"] = qm::core::sha256_hex(damaged);
    write_bytes(f.backup_path() + ".json", display.dump());
    EXPECT_EQ(preview(), std::make_pair(std::string("unsafe_state"),
                                        std::string("Recovery database integrity verification failed.")));
    for (const auto& [name, file] : tree(f.root)) {
        // The leading slash matches files inside any subfolder, since the names are relative to
        // the root. Neither a candidate nor a plan may survive a refusal, because a plan is what
        // apply would later act on.
        EXPECT_EQ(name.find("/prepared-"), std::string::npos) << name;
        EXPECT_EQ(name.find("/plan-"), std::string::npos) << name;
    }
    EXPECT_EQ(read_file(f.backup_path()), damaged);
    EXPECT_EQ(read_file(f.db), live);
}

TEST(OfflineRecoveryPreview, ARepeatedRestorePreviewAddsAPlanInTheSameJob) {
    RecoveryFolder f;
    f.write_marker();
    const std::string before = read_file(f.db);
    const json first = engine::preview_recovery(f.root, "user");
    const std::string job = f.job_folder(first);
    const std::string copy = job + "/original/restore-state.preview.json";
    const auto copy_inode = fs::status(copy).permissions();
    const json second = engine::preview_recovery(f.root, "user");
    // The job stays the same for the same pending restore, while each preview gets its own
    // fingerprint. The first plan is kept beside the second, not overwritten.
    EXPECT_EQ(second["job_id"], first["job_id"]);
    EXPECT_NE(second["fingerprint"], first["fingerprint"]);
    EXPECT_EQ(read_file(copy), read_file(f.db + ".restore-state.json"));
    EXPECT_EQ(fs::status(copy).permissions(), copy_inode);
    int plans = 0, candidates = 0;
    for (const auto& entry : fs::directory_iterator(job)) {
        const std::string name = entry.path().filename().string();
        // Each condition adds 0 or 1. The .sqlite3 ending keeps other files with the prepared-
        // prefix out of the candidate count.
        plans += name.starts_with("plan-");
        candidates += name.starts_with("prepared-") && name.ends_with(".sqlite3");
    }
    EXPECT_EQ(plans, 2);
    EXPECT_EQ(candidates, 2);
    EXPECT_EQ(read_file(f.db), before);
    EXPECT_EQ(first["backup"], f.backup);
    EXPECT_EQ(first["counts"]["hand_count"], 3);
}

// Every hand of the candidate is validated again before a plan is written,
// so a backup holding a hand whose status no longer matches its knowledge
// is refused and leaves no plan.
TEST(OfflineRecoveryPreview, AHandThatNoLongerMatchesItsKnowledgeRefusesThePreview) {
    // Damaging the lowest and then the highest id shows that the audit reaches both ends of the
    // table. One that stopped early or skipped its last batch would miss one of them.
    for (const char* where : {"MIN", "MAX"}) {
        SCOPED_TRACE(where);
        RecoveryFolder f(300, [&](qm::store::Store& live) {
            live.db->exec(std::string("UPDATE hands SET status = 'pending' WHERE id = (SELECT ") + where +
                          "(id) FROM hands)");
        });
        f.write_marker();
        const auto [code, message] = refusal_of([&] { engine::preview_recovery(f.root, "user"); });
        EXPECT_NE(message.find("Terminal knowledge/validation audit failed"), std::string::npos) << code << ": " << message;
        int plans = 0;
        // Iterating over a missing folder throws. If the refusal comes before the recovery folder
        // is created, that also counts as no plan.
        if (fs::exists(f.root + "/.restore-recovery")) {
            for (const auto& entry : fs::recursive_directory_iterator(f.root + "/.restore-recovery")) {
                plans += entry.path().filename().string().starts_with("plan-");
            }
        }
        EXPECT_EQ(plans, 0);
    }
}

// ---------------------------------------------------------------- apply

struct Applied {
    json preview;
    std::string job;
    std::string confirmation() const { return preview["confirmation"]; }
};

// The marker has to be written first, as it is what preview_recovery starts from. The returned job
// path lies inside the fixture's folder, so the result is of use only while `f` exists.
Applied restore_preview(const RecoveryFolder& f) {
    f.write_marker();
    Applied out;
    out.preview = engine::preview_recovery(f.root, "user");
    out.job = f.job_folder(out.preview);
    return out;
}

// Passes on exactly the id, fingerprint and phrase of the preview. A test for a wrong confirmation
// has to call the engine directly.
json apply(const RecoveryFolder& f, const Applied& a, const engine::Hooks& hooks = {}) {
    return engine::apply_recovery(f.root, "user", a.preview["job_id"], a.preview["fingerprint"], a.confirmation(),
                                  hooks);
}

TEST(OfflineRecoveryApply, InstallsTheCandidateAndKeepsEveryOriginal) {
    RecoveryFolder f;
    const std::string live = read_file(f.db);
    const Applied a = restore_preview(f);
    const std::string marker_bytes = read_file(f.db + ".restore-state.json");

    // Wrong confirmations change nothing.
    const auto before = tree(f.root);
    // One character short of the required twelve, so a comparison that accepted any matching
    // prefix of the fingerprint would be caught.
    const std::string eleven = "RECOVER user " + a.preview["fingerprint"].get<std::string>().substr(0, 11);
    EXPECT_EQ(refusal_of([&] {
                  engine::apply_recovery(f.root, "user", a.preview["job_id"], a.preview["fingerprint"], eleven);
              }).first,
              "confirmation");
    EXPECT_EQ(tree(f.root), before);

    std::vector<std::string> phases;
    engine::Hooks hooks;
    hooks.progress = [&](const json& event) { phases.push_back(event["phase"]); };
    const json receipt = apply(f, a, hooks);
    EXPECT_EQ(receipt["recovered"], true);
    EXPECT_EQ(receipt["already_completed"], false);
    EXPECT_EQ(receipt["evidence_directory"], a.job);
    EXPECT_EQ(receipt["format"], "quillmark.offline_restore_completion");
    EXPECT_EQ(phases.front(), "intent_durable");
    EXPECT_EQ(phases.back(), "marker_retired");
    // The refused database is kept byte for byte in the job folder, so installing the candidate
    // does not destroy the only copy of what was there before.
    EXPECT_EQ(read_file(a.job + "/original/hands.sqlite3"), live);
    EXPECT_EQ(read_file(a.job + "/original/restore-state.json"), marker_bytes);
    EXPECT_FALSE(fs::exists(f.db + ".restore-state.json"));
    EXPECT_FALSE(fs::exists(f.db + rec::CONTROL_SUFFIX));
    // The control record beside the database is gone, but its final state remains in the job
    // folder under the fingerprint, so the last phase reached can still be read.
    const json retired = json::parse(read_file(a.job + "/retired-control-" + receipt["fingerprint"].get<std::string>() + ".json"));
    EXPECT_EQ(retired["phase"], "marker_retired");
    // The comparison is by hand and not by file, because the candidate is a prepared copy with
    // metadata of its own and need not equal the backup byte for byte.
    EXPECT_EQ(qm::testing::stored_digests(f.db), f.backup_hands);

    // Finished: the stored receipt again, nothing written.
    const auto finished = tree(f.root);
    json again = apply(f, a);
    EXPECT_EQ(again["already_completed"], true);
    // With the one expected difference reset, the comparison covers every other field of the
    // receipt.
    again["already_completed"] = false;
    EXPECT_EQ(again, receipt);
    EXPECT_EQ(tree(f.root), finished);

    // Remember and acknowledge, twice.
    const auto id = a.preview["job_id"].get<std::string>();
    const auto fp = a.preview["fingerprint"].get<std::string>();
    engine::remember_reviewed_recovery(f.root, "user", id, fp, a.confirmation());
    EXPECT_TRUE(fs::exists(f.db + rec::REVIEW_SUFFIX));
    // No job id or fingerprint is given, so the engine has to find the remembered job by itself.
    // The review file is still beside the database at this point.
    EXPECT_EQ(engine::inspect_reviewed_recovery(f.root, "user", std::nullopt, std::nullopt)["already_completed"], true);
    // The second round shows that acknowledging again still succeeds, so a caller that lost the
    // first answer can repeat the call.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(engine::acknowledge_reviewed_recovery(f.root, "user", id, fp)["acknowledged"], true) << i;
    }
    EXPECT_FALSE(fs::exists(f.db + rec::REVIEW_SUFFIX));

    // Once the application changed the recovered database, the job no
    // longer checks out.
    {
        qm::store::Store opened(f.db);
        opened.import_text(qm::testing::stars_fold_hand("8100"));
        // An open store would make the next call answer busy. Closing it first leaves the changed
        // content as the reason for the refusal.
        opened.close();
    }
    EXPECT_EQ(refusal_of([&] { engine::inspect_reviewed_recovery(f.root, "user", id, fp); }).first, "unsafe_state");
}

// Apply is tied to the file that the preview verified, not merely to its name or content. The
// refusal has to come before the intent is recorded, so there is no control record and no
// half-started job.
TEST(OfflineRecoveryApply, ABackupReplacedAfterPreviewIsNeverApplied) {
    RecoveryFolder f;
    const Applied a = restore_preview(f);
    // The same bytes under a new inode.
    fs::copy_file(f.backup_path(), f.backup_path() + ".new");
    ::chmod((f.backup_path() + ".new").c_str(), 0600);
    fs::rename(f.backup_path() + ".new", f.backup_path());
    const auto before = tree(f.root);
    EXPECT_EQ(refusal_of([&] { apply(f, a); }).second,
              "The verified backup generation changed. Recovery was not applied.");
    EXPECT_FALSE(fs::exists(f.db + rec::CONTROL_SUFFIX));
    EXPECT_EQ(tree(f.root), before);
}

TEST(OfflineRecoveryApply, APlanChangedByOneCharacterNoLongerMatchesItsFingerprint) {
    RecoveryFolder f;
    const Applied a = restore_preview(f);
    const std::string plan = a.job + "/plan-" + a.preview["fingerprint"].get<std::string>() + ".json";
    std::string bytes = read_file(plan);
    const std::string count = "\"hand_count\":3";
    ASSERT_NE(bytes.find(count), std::string::npos);
    // The replacement has the same length and leaves valid JSON, and write_bytes keeps the inode.
    // The altered digit is therefore left to be caught by checking the content against the
    // fingerprint.
    bytes.replace(bytes.find(count), count.size(), "\"hand_count\":4");
    write_bytes(plan, bytes);
    ASSERT_TRUE(json::parse(bytes).is_object());
    EXPECT_EQ(refusal_of([&] { apply(f, a); }).second,
              "The saved preview does not belong to this database and recovery job.");
    EXPECT_FALSE(fs::exists(f.db + rec::CONTROL_SUFFIX));
    // The marker stays, so the restore is still pending and the refusal has not settled anything.
    EXPECT_TRUE(fs::exists(f.db + ".restore-state.json"));
}

TEST(OfflineRecoveryApply, ASelectedBackupIsAppliedAndAPreviewDuringApplyResumes) {
    RecoveryFolder f;
    const json row = select_first(f);
    const json preview = engine::preview_managed_backup(f.root, "user", row["filename"], row["selection_id"]);
    // Stop the apply right after its intent is durable.
    struct Stop {};
    engine::Hooks stop;
    stop.progress = [](const json& event) {
        // The exception leaves through the progress hook when `preserved` is reported, a phase
        // that comes after the intent was recorded. Recovery is then under way but not complete.
        if (event["phase"] == "preserved") throw Stop();
    };
    EXPECT_THROW(engine::apply_recovery(f.root, "user", preview["job_id"], preview["fingerprint"],
                                        preview["confirmation"], stop),
                 Stop);
    ASSERT_TRUE(fs::exists(f.db + rec::CONTROL_SUFFIX));
    const auto job_before = tree(f.job_folder(preview));
    // Although the job began from a chosen backup, the general preview has to pick it up while the
    // control record exists. It returns the old fingerprint with resume set, and the unchanged job
    // tree shows that no second plan or candidate was made.
    const json resumed = engine::preview_recovery(f.root, "user");
    EXPECT_EQ(resumed["resume"], true);
    EXPECT_EQ(resumed["fingerprint"], preview["fingerprint"]);
    EXPECT_EQ(tree(f.job_folder(preview)), job_before);
    EXPECT_EQ(engine::inspect_reviewed_recovery(f.root, "user", preview["job_id"].get<std::string>(),
                                                preview["fingerprint"].get<std::string>())["resume"],
              true);
    const json receipt =
        engine::apply_recovery(f.root, "user", preview["job_id"], preview["fingerprint"], preview["confirmation"]);
    EXPECT_EQ(receipt["format"], "quillmark.offline_backup_completion");
    // This path started without a restore marker, so there is none to preserve or retire. That is
    // also why the control record ends at guards_settled instead of marker_retired.
    EXPECT_FALSE(fs::exists(f.job_folder(preview) + "/original/restore-state.json"));
    EXPECT_EQ(json::parse(read_file(f.job_folder(preview) + "/retired-control-" +
                                preview["fingerprint"].get<std::string>() + ".json"))["phase"],
              "guards_settled");
    EXPECT_EQ(qm::testing::stored_digests(f.db), f.backup_hands);
}

// Every place the apply can stop: a check that raises once at its k-th call.
TEST(OfflineRecoveryApply, StoppedAtAnyCheckTheNextApplyEndsTheSame) {
    struct Stop {};
    const RecoveryFolder model;
    // The loop has no condition because the number of checks is not known in advance. If an apply
    // makes N checks, rounds 1 to N are stopped and round N + 1 runs through and ends the loop.
    // Each round starts from a fresh copy of the model folder.
    for (int k = 1;; ++k) {
        RecoveryFolder f(&model);
        const Applied a = restore_preview(f);
        const std::string live = read_file(f.db);
        int calls = 0;
        engine::Hooks once;
        once.check = [&] {
            // Throws at call number k alone. With k = 3, calls 1 and 2 pass and the third throws,
            // while any check made during cleanup passes again.
            if (++calls == k) throw Stop();
        };
        bool stopped = false;
        try {
            apply(f, a, once);
        } catch (const Stop&) {
            stopped = true;
        }
        if (stopped) {
            // Between the stop and the next apply the database must not open, whichever step was
            // reached. Otherwise the application could write to a file that recovery is about to
            // replace.
            EXPECT_THROW(qm::store::Store reopened(f.db), std::runtime_error) << k;
        }
        const json receipt = apply(f, a);
        // After a stop, the second apply does the remaining work and reports false. In the final
        // round the first apply has already finished, so the second reports true.
        EXPECT_EQ(receipt["already_completed"], !stopped) << k;
        EXPECT_EQ(read_file(a.job + "/original/hands.sqlite3"), live) << k;
        EXPECT_EQ(qm::testing::stored_digests(f.db), f.backup_hands) << k;
        const json plan = json::parse(read_file(a.job + "/plan-" + a.preview["fingerprint"].get<std::string>() + ".json"));
        // The installed file has to equal the planned candidate byte for byte, so resuming may not
        // prepare a new candidate or alter the old one.
        EXPECT_EQ(qm::core::sha256_hex(read_file(f.db)), plan["candidate"]["sha256"]) << k;
        // The receipt is computed again from the plan, fingerprint and job path alone. Matching it
        // exactly means that the stored file carries no trace of where the run was stopped.
        EXPECT_EQ(read_file(a.job + "/completed-" + a.preview["fingerprint"].get<std::string>() + ".json"),
                  rec::canonical(rec::receipt(plan, a.preview["fingerprint"], a.job)))
            << k;
        EXPECT_FALSE(fs::exists(f.db + rec::CONTROL_SUFFIX)) << k;
        // The break comes after the checks, so the uninterrupted round is verified like the
        // others.
        if (!stopped) break;
        // A check that kept throwing would otherwise loop forever. The bound turns that into a
        // failed test.
        ASSERT_LT(k, 2000) << "the apply never finished";
    }
}

}  // namespace
