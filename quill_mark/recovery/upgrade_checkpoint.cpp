/*
 * Preserves a verified copy of an existing database before a schema upgrade may touch it.
 * protect_store inspects the database, trades its shared lease for an exclusive one and hands an
 * open read transaction to take_checkpoint, which copies that snapshot into the backups folder.
 * The checkpoint's name is a hash of the source files and the upgrade plan, so a repeated start-up
 * finds and rechecks its earlier work instead of copying again. The image is flushed first, then a
 * hidden ready record, then the display record, and an interrupted run resumes from whichever of
 * these exists. The original is hashed repeatedly along the way, and a difference stops the
 * upgrade.
 */
#include "quill_mark/recovery/upgrade_checkpoint.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/files.hpp"
#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/time.hpp"
#include "quill_mark/storage/schema/database_admission.hpp"
#include "quill_mark/storage/schema/layout.hpp"
#include "quill_mark/storage/schema/migrations.hpp"
#include "quill_mark/storage/schema/schema.hpp"
#include "quill_mark/recovery/backup_files.hpp"
#include "quill_mark/recovery/offline_recovery.hpp"
#include "quill_mark/storage/database.hpp"

namespace qm::upgrade_checkpoint {

namespace {

using nlohmann::json;
using startup::StartupProgress;

// The same upper bound applies to counts read from a database and to counts accepted from a stored
// record.
constexpr int64_t MAX_COUNT = 9007199254740991;
// The order matters: source_info fills the first five keys by column position from one SELECT, so
// moving a key here means moving its column there. The last three are filled by name.
const std::array<std::string, 8> SOURCE_COUNT_KEYS = {"total_count",        "complete_count", "pending_count",
                                                      "invalid_count",      "other_status_count",
                                                      "sources_count",      "imports_count",  "notes_count"};

[[noreturn]] void fail(const std::string& message) { throw UpgradeCheckpointError(message); }

// A null `startup` is allowed throughout and means there is nobody to report to or to cancel the
// work.
void check(StartupProgress* startup) {
    if (startup != nullptr) startup->check();
}

using backup_files::signature_of;

// Uses lstat so that a symbolic link is seen as a link and not as its target. An empty result
// covers every lstat failure, not just a missing file.
std::optional<struct stat> lstat_of(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
    return info;
}

// A second hard link would let the content change through another name, so a link count other than
// one is refused along with links, folders and devices.
bool single_name_file(const struct stat& info) { return S_ISREG(info.st_mode) && info.st_nlink == 1; }

// Device and inode tell whether a path still names the same file or folder, whatever its content
// or times.
json identity_of(const struct stat& info) {
    return json::array({static_cast<int64_t>(info.st_dev), static_cast<int64_t>(info.st_ino)});
}

// The SHA-256 of one file, bound to its stamp.
json digest_file(const std::string& path, StartupProgress* startup) {
    // The signature is taken three times: by path, on the opened descriptor and by path again
    // after hashing. Only when all three agree does the digest describe the file that the path
    // names.
    const auto before = lstat_of(path);
    if (!before || !single_name_file(*before)) fail("Checkpoint paths must be ordinary files with one name.");
    // O_NOFOLLOW makes the open fail if a link has replaced the file since the lstat above.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) fail("A checkpoint input changed before hashing.");
    // Closes the descriptor on every way out, including the exceptions thrown by fail and those
    // leaving the progress callback.
    std::unique_ptr<int, void (*)(int*)> closer(new int(fd), [](int* p) {
        ::close(*p);
        delete p;
    });
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || signature_of(opened) != signature_of(*before)) {
        fail("A checkpoint input changed before hashing.");
    }
    const int64_t size = opened.st_size;
    std::string sha256;
    try {
        // The callback runs during hashing, so a large database still reports progress and can be
        // cancelled midway.
        sha256 = core::file_sha256(fd, [&](int64_t done) {
            if (startup != nullptr) startup->report("verifying", std::nullopt, done, size);
            check(startup);
        });
    } catch (const std::system_error&) {
        fail("A checkpoint input changed while hashing.");
    }
    const auto after = lstat_of(path);
    if (!after || signature_of(*after) != signature_of(*before)) fail("A checkpoint input changed while hashing.");
    return {{"bytes", size}, {"sha256", sha256}, {"identity", identity_of(opened)}};
}

// Digests of the files that make up the database's content, compared as a whole to detect a
// change. The "-shm" file is left out because it is only SQLite's shared index of the WAL and can
// change through mere reading.
json generation(const std::string& path, StartupProgress* startup) {
    json files = json::object();
    for (const char* suffix : {"", "-wal", "-journal"}) {
        const std::string member = *suffix == '\0' ? "main" : suffix;
        // An absent file is stored as null and not skipped, so a "-wal" that appears later makes
        // two generations differ even when the main file is the same.
        files[member] = lstat_of(path + suffix) ? digest_file(path + suffix, startup) : json(nullptr);
    }
    return files;
}

using core::sync_directory;

// Flushes a file that is already complete. The signature checks around fsync tie the flush to the
// file the path named at the start, so a swapped file is reported and not taken as durable.
void sync_file(const std::string& path) {
    const auto before = lstat_of(path);
    if (!before || !single_name_file(*before)) fail("A checkpoint changed before its file flush.");
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) fail("A checkpoint changed before its file flush.");
    struct stat opened {};
    const bool same = ::fstat(fd, &opened) == 0 && signature_of(opened) == signature_of(*before);
    const int rc = same ? ::fsync(fd) : 0;
    ::close(fd);
    if (!same) fail("A checkpoint changed before its file flush.");
    if (rc != 0) throw std::system_error(errno, std::generic_category(), path);
    const auto after = lstat_of(path);
    if (!after || signature_of(*after) != signature_of(*before)) fail("A checkpoint changed during its file flush.");
}

// The backups folder: created owner-only, never a link, owned by this user
// and not writable by group or others.
json backup_directory(const std::string& data_folder) {
    const std::string folder = data_folder + "/" + backup_files::FOLDER;
    // An existing entry is acceptable at this point; the lstat below decides whether it is a
    // folder fit for use.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        throw std::system_error(errno, std::generic_category(), folder);
    }
    const auto info = lstat_of(folder);
    if (!info || !S_ISDIR(info->st_mode) || info->st_uid != ::geteuid() || (info->st_mode & 022) != 0) {
        fail("The managed backup folder is unsafe; preserve it before retrying.");
    }
    // Flushing the parent makes the entry of a newly created backups folder survive a crash.
    // Without it the checkpoint inside could be lost with its folder.
    sync_directory(data_folder);
    return identity_of(*info);
}

// The limit counts the final newline and is the one read_json applies, so a record that passes
// here is not too large to be read back.
std::string record_text(const json& record) {
    std::string text = core::canonical_json(record) + "\n";
    if (text.size() > MAX_METADATA) fail("Checkpoint metadata is too large.");
    return text;
}

// rename replaces an existing target silently, so an occupied path is refused first to keep an
// earlier checkpoint or record.
void move_new(const std::string& from, const std::string& to) {
    if (lstat_of(to)) fail("A checkpoint publication path is already occupied.");
    if (::rename(from.c_str(), to.c_str()) != 0) throw std::system_error(errno, std::generic_category(), to);
}

// The record is written in full under a random hidden name, flushed and only then renamed, so a
// crash leaves either no record at `path` or a whole one. The final folder flush makes the rename
// itself durable.
void publish_json(const std::string& folder, const std::string& path, const json& record) {
    const std::string text = record_text(record);
    const std::string temporary = folder + "/.checkpoint-" + core::random_hex(32) + ".json.tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), temporary);
    // A short write counts as a failure, since half a record must not reach the rename.
    bool written = ::fchmod(fd, 0600) == 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                   ::fsync(fd) == 0;
    ::close(fd);
    if (!written) throw std::system_error(errno, std::generic_category(), temporary);
    move_new(temporary, path);
    sync_directory(folder);
}

json read_json(const std::string& path) {
    const auto before = lstat_of(path);
    if (!before || !single_name_file(*before)) fail("Checkpoint metadata is invalid.");
    if (static_cast<std::size_t>(before->st_size) > MAX_METADATA) fail("Checkpoint metadata is too large.");
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) fail("Checkpoint metadata changed while reading.");
    // One byte more than the limit, so that a file which grew after the lstat is noticed by its
    // length and not cut to a plausible size.
    std::string text(MAX_METADATA + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        // A read error ends the loop just as the end of the file does; the size comparison below
        // then turns the short text into a failure.
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    text.resize(got);
    const auto after = lstat_of(path);
    if (got != static_cast<std::size_t>(before->st_size) || !after || signature_of(*after) != signature_of(*before)) {
        fail("Checkpoint metadata changed while reading.");
    }
    json value;
    try {
        value = core::parse_strict_json(text);
    } catch (const core::ValueError&) {
        fail("Checkpoint metadata is invalid.");
    }
    if (!value.is_object()) fail("Checkpoint metadata is invalid.");
    return value;
}

// The part of a record that can be derived from a SQLite image alone; check_snapshot rebuilds it
// to test a stored record against its image.
json summary_json(const SourceSummary& summary) {
    json counts = json::object();
    for (const auto& [key, value] : summary.source_counts) counts[key] = value;
    return {{"source_schema", summary.source_schema},
            {"source_reconstruction", summary.source_reconstruction},
            {"source_counts", counts}};
}

bool is_integer(const json& value) { return value.is_number_integer(); }

// Upper-case digits are refused, so a digest has a single accepted spelling.
bool is_hex64(const json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Decides whether a stored record belongs to exactly this source, plan and file name. It does not
// look at the image; check_snapshot does that afterwards.
bool record_matches(const json& record, const json& seed, const std::string& id, const std::string& filename) {
    static const std::array<const char*, 16> members = {
        "format",     "schema_version",        "product",       "dataset",       "role",
        "filename",   "created_at",            "size",          "sha256",        "checkpoint_id",
        "source_generation", "source_schema",  "source_reconstruction", "source_counts", "target_schema",
        "target_reconstruction"};
    // Equal size together with the presence of each listed member means that the record has no
    // extra members. A member added to the record in take_checkpoint must be added here too, or
    // finished checkpoints will be refused.
    if (record.size() != members.size()) return false;
    for (const char* member : members) {
        if (!record.contains(member)) return false;
    }
    const json& plan = seed["plan"];
    // The integer test stands beside the value test because nlohmann compares numbers across
    // types: a stored 1.0 would equal 1.
    if (record["format"] != "quillmark.upgrade_checkpoint" || !is_integer(record["schema_version"]) ||
        record["schema_version"] != 1 || record["product"] != "Quillmark" || record["role"] != "before_upgrade" ||
        record["dataset"] != seed["dataset"] || record["filename"] != filename || record["checkpoint_id"] != id ||
        core::canonical_json(record["source_generation"]) != core::canonical_json(seed)) {
        return false;
    }
    const std::pair<const char*, const char*> versions[] = {{"source_schema", "source_schema"},
                                                            {"source_reconstruction", "source_reconstruction"},
                                                            {"target_schema", "target_schema"},
                                                            {"target_reconstruction", "target_reconstruction"}};
    for (const auto& [member, key] : versions) {
        // The versions are compared with the current plan, so a checkpoint made for another target
        // is not reused.
        if (!is_integer(record[member]) || record[member] != plan[key]) return false;
    }
    const json& counts = record["source_counts"];
    if (!counts.is_object() || counts.size() != SOURCE_COUNT_KEYS.size()) return false;
    for (const auto& key : SOURCE_COUNT_KEYS) {
        if (!counts.contains(key) || !is_integer(counts[key]) || counts[key].get<int64_t>() < 0 ||
            counts[key].get<int64_t>() > MAX_COUNT) {
            return false;
        }
    }
    // The creation time is only required to be a text of 1 to 64 bytes; it is not parsed or
    // compared with anything.
    const json& created = record["created_at"];
    return created.is_string() && !created.get_ref<const std::string&>().empty() &&
           created.get_ref<const std::string&>().size() <= 64 && is_integer(record["size"]) &&
           record["size"].get<int64_t>() > 0 && is_hex64(record["sha256"]);
}

// Opens a closed standalone checkpoint without locks and verifies it.
SourceSummary verify(const std::string& path, StartupProgress* startup) {
    // With immutable=1 SQLite takes no locks and does not look for changes, which is valid only
    // while nobody writes to the file. Callers therefore pass an image whose writing connection is
    // already closed.
    core::Connection db(core::file_uri(path, "mode=ro&immutable=1"),
                        core::OpenOptions{.read_only = true, .create = false, .uri = true});
    SourceSummary summary = startup::sql_progress_scope(db, startup, [&] {
        auto quick = db.prepare("PRAGMA quick_check");
        std::vector<std::string> rows;
        while (quick.step()) rows.push_back(quick.column_text(0));
        // quick_check answers a single row "ok" for a sound file and otherwise one row per
        // problem, so the whole result is compared.
        if (rows != std::vector<std::string>{"ok"}) fail("Checkpoint integrity verification failed.");
        auto foreign = db.prepare("PRAGMA foreign_key_check");
        if (foreign.step()) fail("Checkpoint foreign-key verification failed.");
        foreign = core::Statement();
        // One transaction makes the versions and all counts come from the same snapshot; nothing
        // is written, so it is rolled back.
        db.exec("BEGIN");
        auto result = source_info(db, [startup] { check(startup); });
        db.exec("ROLLBACK");
        return result;
    });
    db.close();
    return summary;
}

// Proves that an image left by an earlier run is still the one its record describes. The digest
// comes first, so an altered file is refused before SQLite opens it.
void check_snapshot(const std::string& folder, const std::string& path, const json& record,
                    StartupProgress* startup) {
    if (!lstat_of(path)) fail("A previously prepared checkpoint changed; preserve it before retrying.");
    const json digest = digest_file(path, startup);
    if (digest["bytes"] != record["size"] || digest["sha256"] != record["sha256"]) {
        fail("A previously prepared checkpoint changed; preserve it before retrying.");
    }
    const SourceSummary summary = verify(path, startup);
    const json expected = summary_json(summary);
    // The digest shows the bytes are unchanged; this shows that the record's claims about them
    // were true.
    for (const char* member : {"source_schema", "source_reconstruction", "source_counts"}) {
        if (record[member] != expected[member]) {
            fail("Checkpoint source metadata disagrees with its verified SQLite image.");
        }
    }
    // The earlier run may have stopped before its flushes finished, so they are repeated before
    // the checkpoint is relied on.
    sync_file(path);
    sync_directory(folder);
}

// Absent files count as nothing: a main file of 1000 bytes, a WAL of 200 and a null journal give
// 1200.
int64_t present_bytes(const json& files) {
    int64_t total = 0;
    for (const auto& [member, digest] : files.items()) {
        (void)member;
        if (!digest.is_null()) total += digest["bytes"].get<int64_t>();
    }
    return total;
}

// While `db` is set it holds an open read transaction, which pins the snapshot `plan` was computed
// from. `db` is null for a new database and after close_probe.
struct Probe {
    std::unique_ptr<core::Connection> db;
    migrations::StartupPlan plan;
};

// Opens the database read-only and plans its start-up. The caller owns the transaction left open
// and ends it with close_probe.
Probe probe(const std::string& path, StartupProgress* startup) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        const auto info = lstat_of(path + suffix);
        if (info && !single_name_file(*info)) fail("Checkpoint paths must be ordinary files with one name.");
    }
    const auto main = lstat_of(path);
    // A missing or empty main file is a new database, so the result has no connection and a
    // default plan.
    if (!main || main->st_size == 0) {
        for (const char* suffix : {"-wal", "-shm", "-journal"}) {
            // A WAL or journal beside an empty main file may hold the only remains of a database,
            // so nothing goes on that could overwrite it.
            if (lstat_of(path + suffix)) fail("A new database has SQLite sidecars; preserve them before retrying.");
        }
        return {};
    }
    Probe result;
    result.db = std::make_unique<core::Connection>(core::file_uri(path, "mode=ro"),
                                                   core::OpenOptions{.read_only = true, .create = false, .uri = true});
    result.plan = startup::sql_progress_scope(*result.db, startup, [&] {
        // BEGIN is not matched by an end here on purpose: the later copy must read the very
        // snapshot that the plan saw.
        result.db->exec("BEGIN");
        return migrations::startup_plan(*result.db);
    });
    return result;
}

// Does nothing when the connection is already gone, so take_checkpoint and protect_store can both
// close the same probe. After a SQLite error the connection stays in the probe and the upgrade
// stops.
void close_probe(Probe& probe, const char* message) {
    if (!probe.db) return;
    try {
        startup::clear_sql_progress(*probe.db, nullptr);
        if (probe.db->in_transaction()) probe.db->exec("ROLLBACK");
        probe.db->close();
    } catch (const core::SqliteError&) {
        fail(message);
    }
    probe.db.reset();
}

// Returns the record of a published checkpoint for the snapshot held by `reader`. Three starting
// points are handled: a display record means the work is done, a ready record means only
// publication is left, and neither means copying from the beginning. Only the last of these closes
// `reader` here.
json take_checkpoint(const std::string& path, Probe& reader, const json& files, StartupProgress* startup) {
    if (startup != nullptr) startup->report("verifying");
    const std::filesystem::path database(path);
    const std::string data_folder = database.parent_path().string();
    const std::string folder = data_folder + "/" + backup_files::FOLDER;
    // The identity is kept so that the folder can be compared just before publication.
    const json folder_identity = backup_directory(data_folder);

    const auto root = lstat_of(data_folder);
    const std::string source_file = database.filename().string();
    json dataset = nullptr;
    if (source_file == "hands.sqlite3") dataset = "user";
    if (source_file == "demo.sqlite3") dataset = "demo";
    // Everything that makes this upgrade distinct goes into the seed. The same files and plan give
    // the same id and find the earlier checkpoint; one changed byte in the database changes its
    // SHA-256, hence the id and the file name.
    const json seed = {{"root", identity_of(*root)},
                       {"source_file", source_file},
                       {"dataset", dataset},
                       {"files", files},
                       {"plan", reader.plan.to_json()}};
    core::JsonTextOptions id_options;
    // Escaping non-ASCII characters keeps the hashed text plain ASCII whatever the source file is
    // called. Changing these options would change the ids and hide existing checkpoints.
    id_options.ensure_ascii = true;
    const std::string id = core::sha256_hex(core::json_text(seed, id_options));
    const std::string name = "quillmark-before-upgrade-" + id + ".sqlite3";
    const std::string checkpoint = folder + "/" + name;
    const std::string display = checkpoint + ".json";
    const std::string ready = folder + "/." + name + ".ready.json";
    check(startup);

    // Read through the transaction the plan came from, so these counts describe the pages the
    // backup will copy and can be compared with the finished image.
    const SourceSummary anchored = startup::sql_progress_scope(
        *reader.db, startup, [&] { return source_info(*reader.db, [startup] { check(startup); }); });
    if (anchored.source_schema != reader.plan.source_schema ||
        anchored.source_reconstruction != reader.plan.source_reconstruction) {
        fail("The upgrade plan no longer matches its source snapshot.");
    }

    // The display record is published last, so its presence means an earlier run got to the end.
    // The image is still hashed and verified again before the record is returned.
    if (lstat_of(display)) {
        const json record = read_json(display);
        if (!record_matches(record, seed, id, name)) {
            fail("Existing checkpoint metadata belongs to another source or upgrade.");
        }
        check_snapshot(folder, checkpoint, record, startup);
        sync_file(display);
        sync_directory(folder);
        return record;
    }
    json record;
    // An earlier run completed the image but did not publish its display record. The copy is
    // reused after a full check and control goes on to the common publication below.
    if (lstat_of(ready)) {
        record = read_json(ready);
        if (!record_matches(record, seed, id, name)) {
            fail("Unpublished checkpoint metadata is invalid; preserve it before retrying.");
        }
        check_snapshot(folder, checkpoint, record, startup);
    } else {
        // An image without either record comes from a copy that never finished. It is moved aside
        // under a random name, not deleted, which frees the fixed name for the new file.
        if (const auto existing = lstat_of(checkpoint)) {
            if (!single_name_file(*existing)) fail("Checkpoint paths must be ordinary files with one name.");
            move_new(checkpoint, folder + "/.incomplete-" + core::random_hex(32) + ".sqlite3");
            sync_directory(folder);
        }
        struct statvfs space {};
        if (::statvfs(folder.c_str(), &space) != 0) throw std::system_error(errno, std::generic_category(), folder);
        const auto available = static_cast<int64_t>(space.f_bavail) * static_cast<int64_t>(space.f_frsize);
        // Room for three times the source files plus a margin is required before copying: 1000
        // bytes of main file and 200 of WAL need 3600 plus SPACE_MARGIN.
        if (available < 3 * present_bytes(files) + SPACE_MARGIN) {
            fail("Not enough free space to preserve a verified pre-upgrade checkpoint.");
        }
        // The file is created here and not by SQLite, so that it is owner-only from the start, an
        // existing file is never reused, and its inode is known for the identity check after the
        // copy.
        const int fd = ::open(checkpoint.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) throw std::system_error(errno, std::generic_category(), checkpoint);
        struct stat created {};
        const bool ok = ::fchmod(fd, 0600) == 0 && ::fsync(fd) == 0 && ::fstat(fd, &created) == 0;
        ::close(fd);
        if (!ok) throw std::system_error(errno, std::generic_category(), checkpoint);
        {
            // mode=rw does not create a file, so if the one made above has vanished the open fails
            // instead of making another.
            core::Connection copy(core::file_uri(checkpoint, "mode=rw"),
                                  core::OpenOptions{.read_only = false, .create = false, .uri = true});
            startup::sql_progress_scope(copy, startup, [&] {
                core::Backup backup(copy, *reader.db);
                while (true) {
                    check(startup);
                    bool finished = false;
                    try {
                        // Small steps leave room for the cancel check and a report between them:
                        // 300 pages take steps of 128, 128 and 44.
                        finished = backup.step(128);
                    } catch (const core::SqliteError& error) {
                        // A busy database is only a delay. The step is tried again after 10 ms,
                        // and the check at the top of the loop still allows cancelling; other
                        // errors end the copy.
                        if (!error.is_busy()) throw;
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                        continue;
                    }
                    if (startup != nullptr) {
                        startup->report("verifying", std::nullopt, backup.page_count() - backup.remaining(),
                                        backup.page_count());
                    }
                    if (finished) break;
                }
                // The backup must release the destination before its journal mode can be changed.
                // A copy of a WAL database is itself marked as WAL, so it is switched to DELETE to
                // be readable as one file without sidecars.
                backup.finish();
                if (copy.query_text("PRAGMA journal_mode=DELETE") != "delete") {
                    fail("Checkpoint could not become a standalone SQLite image.");
                }
            });
            try {
                // Closed explicitly, since the checks below read the image as a finished file and
                // need a failed close to be reported.
                copy.close();
            } catch (const core::SqliteError&) {
                fail("Checkpoint database handles have not closed.");
            }
        }
        close_probe(reader, "Checkpoint database handles have not closed.");
        // The image is read back through a new connection and must show the same versions and
        // counts as the source snapshot.
        if (verify(checkpoint, startup) != anchored) {
            fail("The copied checkpoint disagrees with its anchored source snapshot.");
        }
        const auto copied = lstat_of(checkpoint);
        // Compares with the inode noted at creation, so a file put in its place during the copy is
        // not recorded as the checkpoint.
        if (!copied || copied->st_dev != created.st_dev || copied->st_ino != created.st_ino) {
            fail("The checkpoint file changed identity during preparation.");
        }
        for (const char* suffix : {"-wal", "-shm", "-journal"}) {
            // A remaining sidecar would mean that part of the content may lie outside the file
            // about to be hashed.
            if (lstat_of(checkpoint + suffix)) fail("The checkpoint is not a closed standalone SQLite file.");
        }
        sync_file(checkpoint);
        const json digest = digest_file(checkpoint, startup);
        record = summary_json(anchored);
        record["format"] = "quillmark.upgrade_checkpoint";
        record["schema_version"] = 1;
        record["product"] = "Quillmark";
        record["dataset"] = dataset;
        record["role"] = "before_upgrade";
        record["filename"] = name;
        record["created_at"] = core::now();
        record["size"] = digest["bytes"];
        record["sha256"] = digest["sha256"];
        record["checkpoint_id"] = id;
        record["source_generation"] = seed;
        // record_matches later compares these two with the plan's targets, so they must agree with
        // what the plan holds.
        record["target_schema"] = migrations::SCHEMA_VERSION;
        record["target_reconstruction"] = migrations::RECONSTRUCTION_VERSION;
        // The ready record is written only if the source files still have the digests the id was
        // made from.
        if (generation(path, startup) != files) {
            fail("The original changed during checkpoint preparation; no upgrade was started.");
        }
        // The image's folder entry is made durable before a record that names it can exist.
        sync_directory(folder);
        publish_json(folder, ready, record);
    }
    check(startup);
    // Both the new copy and the resumed one pass here, so the source is hashed again right before
    // publication.
    if (generation(path, startup) != files) {
        fail("The original changed before checkpoint publication; no upgrade was started.");
    }
    // Repeats the owner and permission checks and makes sure the path still leads to the folder
    // the image was written into.
    if (backup_directory(data_folder) != folder_identity) fail("The backup folder changed during checkpoint publication.");
    // This is the point of completion: from here on a run with the same id takes the first branch
    // above.
    publish_json(folder, display, record);
    sync_file(display);
    sync_directory(folder);
    check(startup);
    return record;
}

}  // namespace

// Reads versions and row counts from a database after checking that it has the expected tables;
// anything else raises a value error. It opens no transaction, so the caller must hold one for the
// counts to belong together. `check_step` may be empty and runs between the queries.
SourceSummary source_info(core::Connection& db, const std::function<void()>& check_step) {
    const auto step = [&] {
        if (check_step) check_step();
    };
    step();
    for (const char* table : {"hands", "sources", "imports", "notes", "meta"}) {
        const auto count = [&] {
            // MAX(type) allows the type to be read beside the count in a single row. An absent
            // table gives 0 and no type, and a view of that name gives "view"; both are refused.
            auto select = db.prepare("SELECT COUNT(*), MAX(type) FROM sqlite_schema WHERE name = ?1");
            select.bind(1, table);
            select.step();
            return std::make_pair(select.column_int64(0), select.column_optional_text(1));
        }();
        if (count.first != 1 || count.second != "table") {
            throw core::ValueError("The source is not a recognized Quillmark database.");
        }
    }
    if (!schema::startup_core_matches(db)) throw core::ValueError("The source hand database has unsupported base tables.");
    step();
    if (const auto stored = migrations::meta_value(db, "schema_version")) {
        // Eighteen digits always fit in 64 bits, so stoll cannot overflow. "0", an empty text and
        // "-1" are refused, while a missing version is left to migration_versions.
        bool digits = !stored->empty() && stored->size() <= 18 &&
                      stored->find_first_not_of("0123456789") == std::string::npos;
        if (!digits || std::stoll(*stored) < 1) throw core::ValueError("The source schema version is invalid.");
    }
    const auto versions = migrations::migration_versions(db);
    step();
    SourceSummary summary;
    summary.source_schema = versions.schema;
    summary.source_reconstruction = versions.reconstruction;
    // SUM over no rows is NULL, hence the COALESCE for an empty table. A NULL status is counted as
    // other: complete, complete, pending and NULL give 4, 2, 1, 0 and 1.
    auto hands = db.prepare(
        "SELECT COUNT(*), COALESCE(SUM(status = 'complete'), 0), COALESCE(SUM(status = 'pending'), 0),"
        " COALESCE(SUM(status = 'invalid'), 0),"
        " COALESCE(SUM(status IS NULL OR status NOT IN ('complete', 'pending', 'invalid')), 0) FROM hands");
    hands.step();
    for (int i = 0; i < 5; ++i) summary.source_counts[SOURCE_COUNT_KEYS[i]] = hands.column_int64(i);
    step();
    const std::pair<const char*, const char*> tables[] = {
        {"sources_count", "SELECT COUNT(*) FROM sources"},
        {"imports_count", "SELECT COUNT(*) FROM imports"},
        {"notes_count", "SELECT COUNT(*) FROM notes"}};
    for (const auto& [key, sql] : tables) {
        summary.source_counts[key] = db.query_int64(sql).value_or(0);
        step();
    }
    for (const auto& [key, value] : summary.source_counts) {
        (void)key;
        // The same range is demanded by record_matches, so a count outside it is stopped here and
        // not first when the record is read back.
        if (value < 0 || value > MAX_COUNT) throw core::ValueError("Source counts are outside the supported range.");
    }
    return summary;
}

// Returns the checkpoint's record when an upgrade is due and null when there is nothing to
// preserve. After a record or a new database the store keeps the exclusive lease; a database found
// current keeps or regains a shared one. Any exception means the upgrade must not start.
nlohmann::json protect_store(database::Database& store, StartupProgress* startup) {
    check(startup);
    {
        // A first look under the shared lease, so the common case of a current database ends here
        // without exclusive access or hashing.
        Probe first = probe(store.path, startup);
        close_probe(first, "The startup inspection has not closed.");
        if (first.plan.kind == "current") return nullptr;
    }
    // The shared lease is given up before the exclusive one is requested, so another process can
    // act in between. That is why the first plan is not used further and the database is probed
    // again.
    if (!store.database_admission()->close()) fail("The shared startup lease has not closed.");
    auto exclusive = std::make_unique<database_admission::DatabaseAdmission>(store.path);
    exclusive->acquire(true);
    store.replace_database_admission(std::move(exclusive));
    store.database_admission()->check();
    offline_recovery::check_open_guards(store.path);
    // Hashed before the second probe and again after it. Equal results mean that the snapshot
    // pinned in between belongs to exactly these files.
    const json files = generation(store.path, startup);
    Probe second = probe(store.path, startup);
    // Another process may have finished the upgrade while no lease was held. Exclusive access is
    // then no longer needed and is reduced to shared.
    if (second.plan.kind == "current") {
        close_probe(second, "The startup reinspection has not closed.");
        store.database_admission()->demote_to_shared();
        return nullptr;
    }
    if (second.plan.kind == "new") return nullptr;
    if (generation(store.path, startup) != files) {
        fail("The original changed before its upgrade snapshot was anchored.");
    }
    json record = take_checkpoint(store.path, second, files, startup);
    // Needed when an earlier checkpoint was reused, because the reader is still open then; after a
    // fresh copy it does nothing.
    close_probe(second, "Checkpoint handles have not closed before upgrade.");
    store.database_admission()->check();
    offline_recovery::check_open_guards(store.path);
    // The last comparison before the caller may migrate, so the checkpoint matches the database as
    // the upgrade will find it.
    if (generation(store.path, startup) != files) {
        fail("The original changed after its verified checkpoint; no upgrade was started.");
    }
    return record;
}

}  // namespace qm::upgrade_checkpoint
