#pragma once
// Portable hand archive export: one job at a time reads every stored hand of
// the active database from one archive snapshot into numbered part files and
// an index in a private spool folder, seals each file by reading it back,
// and offers the files for verified download for a limited time. Any change
// of the database target, a cancellation, expiry, dataset switch or shutdown
// withdraws the job; its own clean-up thread removes exactly the files the
// job created (recognised by device and inode) and retains whatever it
// cannot remove.
//
// Lock order: the manager lock is never held while the database is read, a
// file is written, read or hashed, or a thread is joined. A download's own
// lock is taken before the manager lock where both are needed.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/files.hpp"
#include "quill_mark/core/sync.hpp"

namespace qm::database {
class Database;
}

namespace qm::hand_archive_export {

inline constexpr int64_t MAX_PART_BYTES = 7340032;
inline constexpr int64_t MAX_SPOOL_BYTES = 1073741824;
inline constexpr double MAX_PREPARE_SECONDS = 300;
inline constexpr double MAX_READY_SECONDS = 600;
inline constexpr int64_t DEFAULT_FREE_BYTES = 268435456;
inline constexpr int64_t MAX_PARTS = 512;
inline constexpr int64_t MAX_INDEX_BYTES = 524288;
inline constexpr int64_t CHUNK_BYTES = 65536;
inline constexpr const char* INDEX_FILENAME = "quillmark-hand-archive-index.json";

// Messages the application passes when it withdraws the job.
inline constexpr const char* DATASET_CHANGED = "The active database changed. Prepare a new hand archive.";
inline constexpr const char* CLOSING = "Quillmark is closing. The hand archive was cancelled.";

// The database an archive was prepared for, as the client names it.
struct Target {
    std::string dataset;
    std::string database_epoch;
    int64_t selection_generation = 0;
    bool operator==(const Target&) const = default;
    nlohmann::json to_json() const;
};

// The target plus what the store said of itself when the job was admitted.
struct Identity {
    database::Database* store = nullptr;
    std::string dataset;
    std::string database_epoch;
    int64_t selection_generation = 0;
    int64_t report_lifecycle_generation = 0;
    core::FileIdentity file_identity;
    Target target() const { return {dataset, database_epoch, selection_generation}; }
};

// Raises (the archive read error) unless the identity still names the
// selected, open database.
using Current = std::function<void(const Identity&)>;

struct Limits {
    int64_t part_bytes = MAX_PART_BYTES;
    int64_t spool_bytes = MAX_SPOOL_BYTES;
    double prepare_seconds = MAX_PREPARE_SECONDS;
    double ready_seconds = MAX_READY_SECONDS;
    int64_t minimum_free_bytes = DEFAULT_FREE_BYTES;
    int64_t max_parts = MAX_PARTS;
    std::string temp_parent;  // empty: the system's temporary folder
};

// "quillmark-hands-0001.json" for part 1.
std::string part_filename(int64_t part);

struct Job;
class HandArchiveExports;

// One verified sealed file, open for reading and positioned at its start.
// Every chunk re-checks the job, the database target and the open file.
class Download {
public:
    ~Download();
    Download(const Download&) = delete;
    Download& operator=(const Download&) = delete;

    const std::string& filename() const { return filename_; }
    int64_t size() const { return size_; }
    const std::string& sha256() const { return sha256_; }

    // Raises (409) when the job was withdrawn, expired or its target
    // changed, when the download was closed, or when the open file changed.
    void check();
    // The next chunk of at most 64 KiB; false at the end of the file.
    bool next_chunk(std::string& chunk);
    void close();

private:
    friend class HandArchiveExports;
    struct State;
    explicit Download(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
    std::string filename_;
    int64_t size_ = 0;
    std::string sha256_;
};

class HandArchiveExports {
public:
    // Refuses a missing callback and limits out of range with the fixed
    // messages ("Choose a bounded hand archive part limit", ...).
    explicit HandArchiveExports(Current current, Limits limits = {});
    HandArchiveExports(const HandArchiveExports&) = delete;
    HandArchiveExports& operator=(const HandArchiveExports&) = delete;
    // Closes what close() did not finish; waits for every owned thread.
    ~HandArchiveExports();

    // Admits one job and starts its worker; the served job ("preparing").
    nlohmann::json prepare(const Identity& identity);
    // Settles a finished build and returns the served job.
    nlohmann::json status(const nlohmann::json& id, const Target& target);
    // Withdraws the job with the cancellation message; needs only the exact
    // target, not the active one.
    nlohmann::json cancel(const nlohmann::json& id, const Target& target);
    // Withdraws the current job (ending "cancelled"); with `closing`, no
    // later preparation is admitted.
    void invalidate(const std::string& message, int status = 409, bool closing = false);
    // `part` is "index" or a part number from 1.
    std::shared_ptr<Download> open_download(const nlohmann::json& id, const nlohmann::json& part,
                                            const Target& target);
    // Shuts the manager down; raises a 503 read error while anything
    // remains retained, and may be called again.
    void close();

    const Limits& limits() const { return limits_; }

private:
    friend class Download;
    using JobPtr = std::shared_ptr<Job>;

    JobPtr find(const nlohmann::json& id, const Target& target);
    nlohmann::json served(Job& job);
    bool finished_clean(Job& job);
    void build(const JobPtr& job);
    void check(Job& job);
    void settle(const JobPtr& job);
    void signal(const JobPtr& job, const std::string& message, const std::string& terminal);
    void kick_cleanup(const JobPtr& job);
    void cleanup(const JobPtr& job);
    void download_check(const JobPtr& job);
    void schedule(const JobPtr& job, std::chrono::steady_clock::time_point when,
                  void (HandArchiveExports::*action)(const JobPtr&));
    void timed_out(const JobPtr& job);
    void expired(const JobPtr& job);

    Current current_;
    Limits limits_;
    std::recursive_mutex lock_;
    JobPtr job_;
    bool closing_ = false;
    core::TimerQueue timers_{"hand-archive-timer"};
};

}  // namespace qm::hand_archive_export
