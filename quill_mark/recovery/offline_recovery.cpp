/*
 * Reads, replaces and verifies the files behind an offline recovery, and checks that plan, control
 * record and locator belong together. File access rests on record(), which pins a file's identity,
 * size, mode and digest; read() and write() use it to notice a file that was swapped or altered. A
 * plan comes in through read(), passes check_plan against its fingerprint, and only then serves
 * check_control, receipt and preview, which rely on its members. Progress lives in files beside
 * the database, and check_open_guards blocks opening while any of them remains.
 */
#include "quill_mark/recovery/offline_recovery.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <set>
#include <system_error>

#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/storage/database.hpp"

namespace qm::offline_recovery {

using nlohmann::json;

namespace {

bool exists_or_link(const std::string& path) { return core::path_status(path).has_value(); }

std::string name_of(const std::string& path) { return std::filesystem::path(path).filename().string(); }

std::string parent_of(const std::string& path) {
    const std::string parent = std::filesystem::path(path).parent_path().string();
    // A bare name such as "hands.sqlite3" has no parent part; "." gives sync_folder a folder it
    // can open.
    return parent.empty() ? "." : parent;
}

// Reads errno, so it must be called directly after the failing system call, before anything else
// can overwrite it.
[[noreturn]] void raise_errno(const std::string& path) { throw std::system_error(errno, std::generic_category(), path); }

// Descriptors opened without following links, each closed exactly once in
// reverse order of opening. finish() raises the first close failure; the
// destructor (reached while another error propagates) closes quietly.
class RawDescriptors {
public:
    RawDescriptors() = default;
    // A copy would hold the same descriptor numbers and close them a second time.
    RawDescriptors(const RawDescriptors&) = delete;
    RawDescriptors& operator=(const RawDescriptors&) = delete;
    ~RawDescriptors() {
        // Finds nothing left to close once finish() has run.
        for (auto it = fds_.rbegin(); it != fds_.rend(); ++it) ::close(*it);
    }
    int open(const std::string& path, int flags, mode_t mode = 0) {
        // O_NOFOLLOW makes the open fail when the last path component is a symlink; links in
        // earlier folders are still followed. O_CLOEXEC keeps the descriptor out of programs
        // started by exec.
        const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) raise_errno(path);
        fds_.push_back(fd);
        return fd;
    }
    void finish() {
        int first = 0;
        while (!fds_.empty()) {
            const int fd = fds_.back();
            // Removed from the list before closing, so the destructor cannot close the same number
            // again after finish() throws.
            fds_.pop_back();
            // Never retried on the same number: the descriptor is gone either way.
            if (::close(fd) != 0 && first == 0) first = errno;
        }
        // Thrown only after the loop, so one failed close does not leave the other descriptors
        // open.
        if (first != 0) throw std::system_error(first, std::generic_category(), "close");
    }

private:
    std::vector<int> fds_;
};

struct stat fstat_of(int fd, const std::string& path) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) raise_errno(path);
    return status;
}

// Inode numbers are unique only within one device, so both must match.
bool same_identity(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The mask keeps permission, setuid, setgid and sticky bits and drops the file type: a regular
// file's 0100600 becomes 0600.
FileRecord record_of(const struct stat& status, std::string sha256) {
    return FileRecord{static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino),
                      static_cast<int64_t>(status.st_size), static_cast<int64_t>(status.st_mode & 07777),
                      std::move(sha256)};
}

bool is_integer(const json& value) { return value.is_number_integer(); }

bool hex_text(const json& value, std::size_t size) {
    return value.is_string() && lower_hex(value.get_ref<const std::string&>(), size);
}

// Returns a sorted set, so callers can compare the complete list of members with one equality
// test, whatever their order in the file.
std::set<std::string> member_names(const json& value) {
    std::set<std::string> names;
    for (const auto& item : value.items()) names.insert(item.key());
    return names;
}

bool prepared_name(const json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    constexpr std::string_view prefix = "prepared-";
    constexpr std::string_view suffix = ".sqlite3";
    // The total must be 9 + 32 + 8 = 49 characters. Testing the length first keeps the substr at
    // the end of the chain within range.
    return text.size() == prefix.size() + 32 + suffix.size() && text.starts_with(prefix) && text.ends_with(suffix) &&
           lower_hex(std::string_view(text).substr(prefix.size(), 32), 32);
}

}  // namespace

bool offline_recovery_available(core::Platform platform) { return platform != core::Platform::Windows; }

// Only the presence of the control file counts; its content is not read.
bool recovery_pending(const std::string& path) { return core::path_status(path + CONTROL_SUFFIX).has_value(); }

// Meant to run before a database is opened. It only looks and throws, changing nothing; if several
// guard files exist, only the first in this order is reported.
void check_open_guards(const std::string& path) {
    if (exists_or_link(path + database::RESTORE_MARKER_SUFFIX)) {
        throw std::runtime_error("An interrupted database restore requires recovery before opening " + path +
                                 ". Preserve the database, its restore-state marker and the backup folder for "
                                 "recovery.");
    }
    if (recovery_pending(path)) {
        throw std::runtime_error(
            "Offline database recovery has not finished. Preserve its active recovery record and evidence folder; "
            "resume the reviewed recovery before opening " +
            path + ".");
    }
    if (exists_or_link(path + REVIEW_SUFFIX)) {
        throw std::runtime_error(
            "A reviewed database recovery still awaits explicit Reopen acknowledgement. Finish that reviewed "
            "recovery before opening " +
            path + ".");
    }
}

// Gives a bare filename without a folder. Any other dataset yields nullopt, which check_plan
// treats as a refusal.
std::optional<std::string> database_file(std::string_view dataset) {
    if (dataset == "user") return "hands.sqlite3";
    if (dataset == "demo") return "demo.sqlite3";
    return std::nullopt;
}

bool lower_hex(std::string_view text, std::size_t size) {
    return text.size() == size && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

json FileRecord::to_json() const {
    // These five members are exactly the set record_from_json demands, so adding one here means
    // adding it there too.
    return json{{"device", device}, {"inode", inode}, {"bytes", bytes}, {"mode", mode}, {"sha256", sha256}};
}

// An absent file is written as null. record_from_json reports null as invalid, so a reader has to
// handle null before calling it.
json record_json(const MaybeRecord& record) { return record ? record->to_json() : json(nullptr); }

// Malformed input gives nullopt instead of an exception; valid, if supplied, receives whether the
// JSON was a proper record.
MaybeRecord record_from_json(const json& value, bool* valid) {
    // The member set is compared first, since the lookups after it need their keys to exist.
    // Device and inode must not be negative because they are read as uint64_t, where -1 would
    // become 18446744073709551615.
    const bool ok = value.is_object() && member_names(value) == std::set<std::string>{"bytes", "device", "inode",
                                                                                        "mode", "sha256"} &&
                    is_integer(value["device"]) && value["device"] >= 0 && is_integer(value["inode"]) &&
                    value["inode"] >= 0 &&
                    is_integer(value["bytes"]) && is_integer(value["mode"]) && hex_text(value["sha256"], 64);
    if (valid != nullptr) *valid = ok;
    if (!ok) return std::nullopt;
    return FileRecord{value["device"].get<uint64_t>(), value["inode"].get<uint64_t>(), value["bytes"].get<int64_t>(),
                      value["mode"].get<int64_t>(), value["sha256"].get<std::string>()};
}

int64_t mtime_ns(const struct stat& status) {
    // Seconds are widened before the multiplication; 2 s and 5 ns give 2000000005.
    return static_cast<int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
}

// Change time moves on writes and metadata changes and cannot be set back through the usual calls
// that set file times, so record() compares it along with the modification time.
int64_t ctime_ns(const struct stat& status) {
    return static_cast<int64_t>(status.st_ctim.tv_sec) * 1000000000 + status.st_ctim.tv_nsec;
}

std::optional<struct stat> info(const std::string& path, bool allow_absent) {
    struct stat status {};
    // lstat examines a symlink itself instead of its target, so the regular-file test below
    // refuses it.
    if (::lstat(path.c_str(), &status) != 0) {
        // Only ENOENT counts as absence. A permission error still throws, even with allow_absent,
        // so an unreadable path is not mistaken for a missing file.
        if (errno != ENOENT) raise_errno(path);
        if (allow_absent) return std::nullopt;
        throw OfflineRecoveryError("A required recovery file is missing: " + name_of(path));
    }
    // With a second hard link the same content could be changed through another name, so exactly
    // one link is required.
    if (!S_ISREG(status.st_mode) || status.st_nlink != 1) {
        throw OfflineRecoveryError("Recovery requires an ordinary, unlinked file: " + name_of(path));
    }
    return status;
}

// Pins a file by examining the path, opening it, hashing through the descriptor and examining both
// again. Returns nullopt only if the file is absent at the first look and allow_absent is set.
MaybeRecord record(const std::string& path, const Check& check, bool allow_absent) {
    const auto first = info(path, allow_absent);
    if (!first) return std::nullopt;
    RawDescriptors fds;
    const int fd = fds.open(path, O_RDONLY);
    const struct stat opened = fstat_of(fd, path);
    // Detects a file swapped in between the lstat in info() and the open.
    if (!same_identity(opened, *first)) throw OfflineRecoveryError("A recovery file changed while opening: " + name_of(path));
    // The caller's check runs from the hashing callback, which gives it a chance to act during a
    // long read; an empty check is skipped.
    std::string sha256 = core::file_sha256(fd, [&](int64_t) {
        if (check) check();
    });
    // The path shows whether another file took the name, the descriptor whether the opened file
    // was written to. Absence is allowed here so that a file that has vanished is reported as
    // changed.
    const auto again = info(path, true);
    const struct stat after = fstat_of(fd, path);
    if (!again || !same_identity(*again, opened) || after.st_size != opened.st_size ||
        mtime_ns(after) != mtime_ns(opened) || ctime_ns(after) != ctime_ns(opened)) {
        throw OfflineRecoveryError("A recovery file changed while reading: " + name_of(path));
    }
    fds.finish();
    return record_of(*first, std::move(sha256));
}

bool same(const std::string& path, const MaybeRecord& expected, const Check& check) {
    // No expected record means the path must be absent. A symlink or folder there still throws
    // from info() instead of returning false.
    if (!expected) return !info(path, true).has_value();
    const auto now = record(path, check, true);
    return now && *now == *expected;
}

json decode(std::string_view bytes) {
    // Bounds the input before the parser spends any work on it.
    if (bytes.size() > MAX_JSON) throw OfflineRecoveryError("Recovery metadata is too large.");
    json value;
    try {
        value = core::parse_strict_json(bytes);
    } catch (const core::JsonDuplicateField&) {
        throw OfflineRecoveryError("Recovery metadata contains duplicate fields.");
    } catch (const core::JsonNonFinite&) {
        throw OfflineRecoveryError("Recovery metadata is not finite JSON.");
    } catch (const std::exception&) {
        throw OfflineRecoveryError("Recovery metadata is invalid.");
    }
    // The checkers look values up by member name, so arrays and bare values are refused here.
    if (!value.is_object()) throw OfflineRecoveryError("Recovery metadata must be an object.");
    return value;
}

// Returns parsed metadata with the exact bytes and the file record they came from. The bytes are
// kept because check_plan hashes them as they stood in the file.
ReadRecord read(const std::string& path, const Check& check) {
    const auto examined = info(path, false);
    // An oversized file is refused before record() hashes it. The size is tested again on the
    // pinned record, since the file may have changed in between.
    if (static_cast<uint64_t>(examined->st_size) > MAX_JSON) throw OfflineRecoveryError("Recovery metadata is too large.");
    const FileRecord pinned = *record(path, check, false);
    if (static_cast<uint64_t>(pinned.bytes) > MAX_JSON) throw OfflineRecoveryError("Recovery metadata is too large.");
    RawDescriptors fds;
    const int fd = fds.open(path, O_RDONLY);
    // One byte more than the limit, so an overlong file shows up as MAX_JSON + 1 bytes instead of
    // being cut to a length that looks acceptable.
    std::string bytes(MAX_JSON + 1, '\0');
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        // A read interrupted by a signal before any data arrived is repeated; other errors end the
        // loop by throwing.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) raise_errno(path);
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    bytes.resize(filled);
    const struct stat opened = fstat_of(fd, path);
    fds.finish();
    // Ties the bytes just read to the pinned record, since this is a second open of the path and
    // could have reached another file.
    if (core::sha256_hex(bytes) != pinned.sha256 || static_cast<uint64_t>(opened.st_dev) != pinned.device ||
        static_cast<uint64_t>(opened.st_ino) != pinned.inode) {
        throw OfflineRecoveryError("Recovery metadata changed while reading.");
    }
    // Checks the path once more after reading, so the record returned still describes the file
    // found there.
    if (!same(path, pinned, check)) throw OfflineRecoveryError("Recovery metadata was replaced.");
    // Braced initializers are evaluated left to right, so decode() sees the bytes before they are
    // moved. Reordering the fields of ReadRecord would break this.
    return ReadRecord{decode(bytes), pinned, std::move(bytes)};
}

std::string canonical(const json& value) {
    try {
        // The line feed is part of the stored bytes and therefore of any digest taken over them.
        return core::canonical_json(value) + "\n";
    } catch (const core::JsonWriteError&) {
        throw OfflineRecoveryError("Recovery metadata is not finite JSON.");
    }
}

// Makes sure the path is a real folder and returns its device and inode. The mode 0700 applies
// only to a folder created here; an existing one keeps its own.
core::FileIdentity directory(const std::string& path, bool create) {
    if (create && !core::path_status(path)) {
        // EEXIST is tolerated because something else may create the path after the check above;
        // the lstat below then decides whether it is a folder.
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) raise_errno(path);
        // The new entry belongs to the parent folder, so the parent must be synced for it to
        // survive a crash.
        sync_folder(parent_of(path));
    }
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) raise_errno(path);
    if (!S_ISDIR(status.st_mode)) {
        throw OfflineRecoveryError("Recovery folders must not be symlinks or other file types.");
    }
    return core::FileIdentity{static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)};
}

// Syncing a file does not by itself make its name durable, so this follows each creation or
// rename.
void sync_folder(const std::string& path) {
    RawDescriptors fds;
    const int fd = fds.open(path, O_RDONLY | O_DIRECTORY);
    if (::fsync(fd) != 0) raise_errno(path);
    fds.finish();
}

void sync_file(const std::string& path) {
    const auto examined = info(path, false);
    RawDescriptors fds;
    const int fd = fds.open(path, O_RDONLY);
    // Makes sure the file being synced is the one that was examined.
    if (!same_identity(fstat_of(fd, path), *examined)) throw OfflineRecoveryError("A prepared recovery file was replaced.");
    if (::fsync(fd) != 0) raise_errno(path);
    fds.finish();
}

void exclusive(const std::string& path, std::string_view bytes) {
    RawDescriptors fds;
    // O_EXCL makes the call fail if the path already exists, even as a symlink, so existing data
    // is never overwritten.
    const int fd = fds.open(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A write may take fewer bytes than offered: if 60 of 100 are accepted, the next round
        // starts at byte 60.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) raise_errno(path);
        done += static_cast<std::size_t>(n);
    }
    // Content is synced before the folder, so a name made durable by that second step does not
    // point to unsynced data.
    if (::fsync(fd) != 0) raise_errno(path);
    fds.finish();
    sync_folder(parent_of(path));
}

// Creates the file if previous is empty, otherwise replaces the version previous describes. Pass
// the returned record as previous for the next write to the same path.
FileRecord write(const std::string& path, const json& value, const MaybeRecord& previous, const Check& check) {
    const std::string bytes = canonical(value);
    if (!previous) {
        exclusive(path, bytes);
    } else {
        // Refuses to replace a file that differs from what the caller last saw, including one that
        // has disappeared.
        if (!same(path, previous, check)) throw OfflineRecoveryError("The active recovery record was replaced.");
        // The temporary file sits in the same folder because rename works only within one
        // filesystem.
        const std::string temporary = parent_of(path) + "/.offline-write-" + core::random_hex(32);
        exclusive(temporary, bytes);
        // Rename swaps the name in one step, and exclusive() has already synced the new content,
        // so a reader finds either the old record or the complete new one.
        if (::rename(temporary.c_str(), path.c_str()) != 0) raise_errno(path);
        sync_folder(parent_of(path));
    }
    return *record(path, check, false);
}

std::string confirmation_text(const std::string& dataset, const std::string& fingerprint) {
    // For dataset "user" and a fingerprint starting 0123456789abcdef, this gives "RECOVER user
    // 0123456789ab".
    return "RECOVER " + dataset + " " + fingerprint.substr(0, 12);
}

// Tells the two kinds of plan apart. A plan without a format counts as the other kind, and
// check_plan still refuses it because format is a required member.
bool selected_plan(const json& plan) { return plan.value("format", "") == "quillmark.offline_backup_plan"; }

std::string final_phase(const json& plan) { return selected_plan(plan) ? "guards_settled" : "marker_retired"; }

// Both kinds share the PHASES list; the last phase depends on the plan, so it is tested
// separately.
bool phase_allowed(const json& plan, const std::string& phase) {
    for (const char* allowed : PHASES) {
        if (phase == allowed) return true;
    }
    return phase == final_phase(plan);
}

// Gives the database first and then its three sidecars. A bare filename yields names and a full
// path yields paths; the checks below use bare names.
std::vector<std::string> original_names(const std::string& db) {
    return {db, db + SIDECARS[0], db + SIDECARS[1], db + SIDECARS[2]};
}

// Accepts a saved plan only if its bytes, kind, dataset, job and root folder all match what the
// caller expects. Every explicit refusal uses the same message, so the failing condition is not
// reported.
void check_plan(const ReadRecord& read_plan, const std::string& fingerprint, const std::string& dataset,
                const std::string& job_id, const json& root_identity) {
    const json& plan = read_plan.value;
    const auto refuse = [] {
        throw OfflineRecoveryError("The saved preview does not belong to this database and recovery job.");
    };
    std::set<std::string> expected = {"format",    "schema_version", "dataset",   "root_identity", "job_id",
                                      "marker",    "originals",      "backup",    "backup_sidecar", "candidate",
                                      "candidate_file", "database_epoch", "counts"};
    const bool selected = selected_plan(plan);
    // A plan for a chosen backup has two further members, 15 instead of 13.
    if (selected) {
        expected.insert("origin");
        expected.insert("selection_id");
    }
    // Must come before the lookups below, which need their members to exist.
    if (member_names(plan) != expected) refuse();
    // Hashes the bytes as read, not the parsed value, so even a change in whitespace is refused.
    if (core::sha256_hex(read_plan.bytes) != fingerprint) refuse();
    const json& version = plan["schema_version"];
    if (!version.is_number_integer()) refuse();
    if (selected) {
        // A chosen backup uses version 2 and a null marker; the other kind uses version 1 and its
        // own format name.
        if (version.get<int64_t>() != 2 || plan["origin"] != "selected_managed_backup" || !plan["marker"].is_null() ||
            !hex_text(plan["selection_id"], 64)) {
            refuse();
        }
    } else if (plan["format"] != "quillmark.offline_restore_plan" || version.get<int64_t>() != 1) {
        refuse();
    }
    if (plan["dataset"] != dataset || plan["job_id"] != job_id || plan["root_identity"] != root_identity) refuse();
    if (!prepared_name(plan["candidate_file"]) || !hex_text(plan["database_epoch"], 32)) refuse();
    const auto db = database_file(dataset);
    if (!plan["originals"].is_object() || !db) refuse();
    const auto names = original_names(*db);
    // The originals must name the database and all three sidecars, no more and no fewer, with
    // names derived from the dataset.
    if (member_names(plan["originals"]) != std::set<std::string>(names.begin(), names.end())) refuse();
}

// The plan must have passed check_plan first, because its dataset is used below without testing
// whether a filename exists for it.
void check_control(const json& value, const json& plan, const std::string& fingerprint, bool with_pending) {
    const bool ok =
        member_names(value) == std::set<std::string>{"phase", "format", "job_id", "dataset", "pending", "fingerprint",
                                                     "schema_version"} &&
        value["format"] == "quillmark.offline_restore_state" && value["schema_version"].is_number_integer() &&
        value["schema_version"] == 1 && value["dataset"] == plan["dataset"] && value["job_id"] == plan["job_id"] &&
        value["fingerprint"] == fingerprint && value["phase"].is_string() &&
        phase_allowed(plan, value["phase"].get<std::string>());
    bool pending_ok = true;
    // Null means no file is pending. Otherwise the value must be one of the four original names.
    // With with_pending false the member must still exist, but its value is ignored.
    if (ok && with_pending && !value["pending"].is_null()) {
        const auto names = original_names(*database_file(plan["dataset"].get<std::string>()));
        pending_ok = value["pending"].is_string() &&
                     std::find(names.begin(), names.end(), value["pending"].get<std::string>()) != names.end();
    }
    if (!ok || !pending_ok) throw OfflineRecoveryError("The active recovery record is not this reviewed operation.");
}

// Compares dataset and root folder with the caller's. The job_id and fingerprint are checked for
// form only, so the plan they point to still needs check_plan.
void check_locator(const json& value, const std::string& dataset, const json& root_identity) {
    const bool ok =
        member_names(value) == std::set<std::string>{"format", "schema_version", "dataset", "root_identity", "job_id",
                                                     "fingerprint"} &&
        value["format"] == "quillmark.offline_restore_review" && value["schema_version"].is_number_integer() &&
        value["schema_version"] == 1 && value["dataset"] == dataset && value["root_identity"].is_array() &&
        value["root_identity"].size() == 2 && value["root_identity"][0].is_number_integer() &&
        value["root_identity"][1].is_number_integer() && value["root_identity"] == root_identity &&
        hex_text(value["job_id"], 64) && hex_text(value["fingerprint"], 64);
    if (!ok) throw OfflineRecoveryError("The saved review locator does not belong to this database and folder.");
}

// Built from its arguments alone, so the same plan gives an equal receipt each time. It has
// members that completed_body does not allow and lacks already_completed, so it cannot serve
// unchanged as a frame body.
json receipt(const json& plan, const std::string& fingerprint, const std::string& evidence) {
    const bool selected = selected_plan(plan);
    json out = json::object();
    out["format"] = selected ? "quillmark.offline_backup_completion" : "quillmark.offline_restore_completion";
    // The receipt's version follows the version of the plan: 2 for a chosen backup, 1 otherwise.
    out["schema_version"] = selected ? 2 : 1;
    out["recovered"] = true;
    out["dataset"] = plan["dataset"];
    out["job_id"] = plan["job_id"];
    out["fingerprint"] = fingerprint;
    out["database_epoch"] = plan["database_epoch"];
    out["counts"] = plan["counts"];
    out["capture_after_recovery"] = "paused";
    out["evidence_directory"] = evidence;
    out["backup"] = plan["backup"]["filename"];
    out["backup_sha256"] = plan["backup"]["record"]["sha256"];
    out["scope"] = selected ? "Explicitly selected verified managed backup; original database and sidecars retained. "
                              "Desktop/browser preferences unchanged."
                            : "Verified pre-restore SQLite state; originals and marker retained. Desktop/browser "
                              "preferences unchanged.";
    return out;
}

// Describes a plan for review and derives the confirmation phrase from its dataset and
// fingerprint. The status and dataset members go beyond what preview_body accepts, so they have to
// be left out of a frame body.
json preview(const json& plan, const std::string& fingerprint, bool resume) {
    const bool selected = selected_plan(plan);
    json out = json::object();
    out["status"] = "ready";
    out["dataset"] = plan["dataset"];
    out["job_id"] = plan["job_id"];
    out["fingerprint"] = fingerprint;
    out["confirmation"] = confirmation_text(plan["dataset"].get<std::string>(), fingerprint);
    out["backup"] = plan["backup"]["filename"];
    out["backup_sha256"] = plan["backup"]["record"]["sha256"];
    out["counts"] = plan["counts"];
    out["database_epoch"] = plan["database_epoch"];
    out["capture_after_recovery"] = "paused";
    // An empty list, not null, which is the only form preview_body lets through.
    out["capture_folders_after_recovery"] = json::array();
    out["resume"] = resume;
    out["scope"] = selected ? "Recover the explicitly selected managed backup. Original counts are unknown; original "
                              "database and sidecars remain retained. Desktop/browser preferences are separate."
                            : "Recover the verified pre-restore SQLite state. Desktop/browser preferences are "
                              "separate. Original database, sidecars and marker are retained.";
    return out;
}

}  // namespace qm::offline_recovery
