#pragma once
// The names by which an unfinished offline recovery is recognised beside a
// database file, and the durable records of that recovery: pinned file
// generations, canonical record files written once or replaced only over
// their exact previous generation, and the error every refusal carries.

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/files.hpp"
#include "quill_mark/core/platform.hpp"

namespace qm::offline_recovery {

inline constexpr const char* CONTROL_SUFFIX = ".offline-recovery-state.json";
inline constexpr const char* REVIEW_SUFFIX = ".reviewed-recovery.json";
inline constexpr std::size_t MAX_JSON = 65536;
inline constexpr const char* EVIDENCE_FOLDER = ".restore-recovery";
inline constexpr const char* ORIGINAL_FOLDER = "original";

// Whether offline recovery can settle an interrupted restore on `platform`
// (it refuses Windows); a restore is offered only where it can.
bool offline_recovery_available(core::Platform platform);

// True when the path followed by CONTROL_SUFFIX exists or is a symbolic
// link (also a dangling one). Reads no content.
bool recovery_pending(const std::string& path);

// The three file guards of opening a database: an interrupted restore, an
// unfinished offline recovery and a reviewed recovery awaiting
// acknowledgement. A runtime error names what to preserve or finish.
void check_open_guards(const std::string& path);

// Every refusal of offline recovery: `code` tells the caller the kind
// ("unsafe_state", "invalid_request", "unsupported_platform", "busy",
// "database_verification", "space", "confirmation", "backup_identity",
// "stale_backup", "unavailable", "recovery_pending").
class OfflineRecoveryError : public std::runtime_error {
public:
    explicit OfflineRecoveryError(const std::string& message, std::string code = "unsafe_state")
        : std::runtime_error(message), code_(std::move(code)) {}
    const std::string& code() const noexcept { return code_; }

private:
    std::string code_;
};

// "user" is "hands.sqlite3", "demo" is "demo.sqlite3"; nullopt otherwise.
std::optional<std::string> database_file(std::string_view dataset);
// The SQLite work files of a database, in this order.
inline constexpr const char* SIDECARS[] = {"-wal", "-shm", "-journal"};

bool lower_hex(std::string_view text, std::size_t size);

// One generation of one regular file; two observations are the same
// generation only when all five members are equal.
struct FileRecord {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t bytes = 0;
    int64_t mode = 0;
    std::string sha256;
    bool operator==(const FileRecord&) const = default;
    nlohmann::json to_json() const;
};
using MaybeRecord = std::optional<FileRecord>;
nlohmann::json record_json(const MaybeRecord& record);
// A record written by record_json; nullopt for null or anything malformed
// (which then equals no file's record).
MaybeRecord record_from_json(const nlohmann::json& value, bool* valid = nullptr);

using Check = std::function<void()>;

// lstat of a single-name regular file; nullopt when absent and allowed.
// Missing (not allowed): "A required recovery file is missing: " + name;
// anything else: "Recovery requires an ordinary, unlinked file: " + name.
std::optional<struct stat> info(const std::string& path, bool allow_absent);
// The file's record, its contents hashed in 1 MiB blocks with `check`
// before each; nullopt when absent and allowed.
MaybeRecord record(const std::string& path, const Check& check, bool allow_absent = true);
// True when the path holds exactly `expected` (absent for nullopt).
bool same(const std::string& path, const MaybeRecord& expected, const Check& check);

// A record file as read: the value, its record and its exact bytes.
struct ReadRecord {
    nlohmann::json value;
    FileRecord record;
    std::string bytes;
};
ReadRecord read(const std::string& path, const Check& check);
// The bytes of a record file as an object (the messages of each refusal).
nlohmann::json decode(std::string_view bytes);
// Sorted keys, no blanks, non-ASCII as itself, one final line feed.
std::string canonical(const nlohmann::json& value);

// A real folder (created 0700 with its parent synced when asked and
// missing); returns its identity. A missing folder not to be created raises
// the platform's not-found error.
core::FileIdentity directory(const std::string& path, bool create);
void sync_folder(const std::string& path);
void sync_file(const std::string& path);
// Creates the file exclusively (0600), writes, fsyncs it and its folder.
void exclusive(const std::string& path, std::string_view bytes);
// Writes the canonical bytes of `value`: created exclusively without a
// previous record, otherwise moved atomically over exactly that generation.
FileRecord write(const std::string& path, const nlohmann::json& value, const MaybeRecord& previous,
                 const Check& check);

// Status comparisons of the same file across two observations.
int64_t mtime_ns(const struct stat& status);
int64_t ctime_ns(const struct stat& status);

// "RECOVER " + dataset + " " + the fingerprint's first 12 characters.
std::string confirmation_text(const std::string& dataset, const std::string& fingerprint);

// The phases a plan may be in while its control record exists.
inline constexpr const char* PHASES[] = {"prepared", "preserving", "installing", "committed"};
bool selected_plan(const nlohmann::json& plan);
std::string final_phase(const nlohmann::json& plan);
bool phase_allowed(const nlohmann::json& plan, const std::string& phase);
// The four original names of the database file `db`, in their table order.
std::vector<std::string> original_names(const std::string& db);

// Accepts a plan file read for (dataset, job id, root identity) whose bytes
// hash to `fingerprint`, else "The saved preview does not belong to this
// database and recovery job.".
void check_plan(const ReadRecord& plan, const std::string& fingerprint, const std::string& dataset,
                const std::string& job_id, const nlohmann::json& root_identity);
// A control record of this plan (with `with_pending`, its pending member
// too), else "The active recovery record is not this reviewed operation.".
void check_control(const nlohmann::json& value, const nlohmann::json& plan, const std::string& fingerprint,
                   bool with_pending);
// A review locator of this dataset and folder, else "The saved review
// locator does not belong to this database and folder.".
void check_locator(const nlohmann::json& value, const std::string& dataset, const nlohmann::json& root_identity);

nlohmann::json receipt(const nlohmann::json& plan, const std::string& fingerprint, const std::string& evidence);
nlohmann::json preview(const nlohmann::json& plan, const std::string& fingerprint, bool resume);

}  // namespace qm::offline_recovery
