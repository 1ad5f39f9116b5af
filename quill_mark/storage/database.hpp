#pragma once
// The storage half of a hand database: the one shared write connection and
// its lock, the freshness fences (revision, read revision, database epoch,
// lifecycle generation), the report and archive reader fences and the
// admission lease. The Store facade builds on it and adds the subsystems;
// every layer below the facade takes this part only.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/files.hpp"
#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/storage/queries/readers.hpp"
#include "quill_mark/storage/schema/database_admission.hpp"
#include "quill_mark/storage/schema/startup.hpp"
#include "quill_mark/storage/statement_cache.hpp"

namespace qm::database {

inline constexpr const char* RESTORE_MARKER_SUFFIX = ".restore-state.json";

// The current UTC time as ISO-8601 with "+00:00" (microseconds left out
// when zero).
std::string now();

// The session maintenance worker as the Store holds it: one background thread
// per open store that drains the projection lanes and fills the stored
// session partitions. The application starts one per store that needs no
// recovery, as its last start-up step.
class SessionMaintenanceWorker {
public:
    virtual ~SessionMaintenanceWorker() = default;
    // Asks the worker to stop and waits at most `timeout` seconds; true when
    // it has stopped.
    virtual bool stop(double timeout) = 0;
    // Closes any connection the worker keeps to the store's file until it
    // next needs one; called under the store lock by work that needs the
    // file to itself (a restore).
    virtual void release_file() {}
};

// One managed backup file as written: its name in the backups folder, when
// it was taken (after hashing), its size and its SHA-256.
struct BackupFileRecord {
    std::string filename;
    std::string created_at;
    int64_t size = 0;
    std::string sha256;
    nlohmann::ordered_json to_json() const;
};

// A fresh managed backup name: "quillmark-", the UTC second as
// YYYYMMDDTHHMMSSZ, "-", 8 hex characters of a random UUID, ".sqlite3".
std::string managed_backup_name();

struct ArchiveIdentity {
    std::string database_epoch;
    int64_t lifecycle_generation = 0;
    core::FileIdentity file_identity;
};

class Database {
public:
    explicit Database(const std::string& path);
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    virtual ~Database();

    std::string path;
    std::string restore_marker;
    bool recovery_required = false;
    std::optional<std::string> recovery_error;
    std::recursive_mutex lock;
    std::unique_ptr<core::Connection> db;
    // The import writers' prepared statements, kept across imports on `db`
    // (statements over tables with many triggers are costly to prepare);
    // dropped before the connection closes.
    std::unique_ptr<statement_cache::StatementCache> import_statements;
    statement_cache::StatementCache& import_cache() {
        if (!import_statements) import_statements = std::make_unique<statement_cache::StatementCache>(*db);
        return *import_statements;
    }
    int64_t revision = 0;
    std::string database_epoch;
    bool require_epoch = false;
    // What the pre-upgrade checkpoint returned; null when none was taken.
    nlohmann::json upgrade_checkpoint_record;

    int64_t report_lifecycle_generation() const { return report_generation_; }
    bool closed() const { return closed_; }

    std::string read_revision();
    void assert_available() const;
    void assert_epoch(const std::optional<std::string>& expected, bool required = false) const;
    std::map<std::string, int64_t> counts();

    void cancel_report_readers(bool closing = false);

    // A standalone copy of the whole database in a new file (mode 0600) of
    // `directory`: one online-backup step and a quick check under `lock`,
    // hashing after it. On failure no file of its own making remains.
    BackupFileRecord backup(const std::string& directory);
    // The counts a restore preview keeps of this database; the full store
    // adds the subsystems' tables.
    virtual nlohmann::json recovery_counts();

    // Report reader fences.
    readers::ReportReaderRequest report_reader_request();
    std::shared_ptr<readers::ReportReservation> reserve_report_reader(const readers::ReportReaderRequest& request,
                                                                      std::optional<double> timeout = std::nullopt);
    std::shared_ptr<readers::ReportReader> open_report_reader(
        const std::shared_ptr<readers::ReportReservation>& reservation = nullptr, bool background = false);
    void assert_report_current(readers::ReportReader& lease);

    // Archive reader fences.
    ArchiveIdentity archive_identity();
    void assert_archive_identity(const std::string& epoch, int64_t lifecycle, const core::FileIdentity& identity);
    readers::ReportReaderRequest archive_reader_request();
    std::shared_ptr<readers::ReportReservation> reserve_archive_reader(const readers::ReportReaderRequest& request,
                                                                       std::optional<double> timeout = std::nullopt);
    std::shared_ptr<readers::ReportReader> open_archive_reader(
        const std::shared_ptr<readers::ReportReservation>& reservation = nullptr);
    void assert_archive_current(readers::ReportReader* lease);

    // The random id naming this instance's manual-import workers, drawn on
    // first use (a new process has a new one).
    std::string manual_import_owner();

    // What the import and the maintenance lanes ask of the HUD, which lives
    // above this layer: counting one newly complete hand into the durable
    // HUD statistics inside the hand's savepoint, and forgetting recent HUD
    // answers after counted evidence was republished. Without a HUD the
    // first refuses and the second has nothing to forget.
    virtual void count_hud_hand(int64_t row_id);
    virtual void clear_hud_results() {}
    // The bounds of an import's transaction, so the HUD can tell an import
    // whose hands it counted from any other write; without a HUD, nothing.
    virtual void hud_import_began() {}
    virtual void hud_import_committed() {}
    // The hands an import inserted in the open transaction: counts kept
    // above this layer add them just before it commits
    // (`run_import_transaction`); without them, nothing. Any other change of
    // fact rows leaves those counts stale instead.
    std::vector<int64_t> imported_hands;
    virtual void count_imported_hands(const std::vector<int64_t>&) {}

    // Short reads take `lock` up to three times (admission, reader, publication).
    // A batch writer that took it again between those would make one read
    // wait for several batches, so reads say they are in flight and a writer
    // about to start a batch lets them finish first, for at most `most`.
    class ReadInFlight {
    public:
        explicit ReadInFlight(Database& database);
        ReadInFlight(const ReadInFlight&) = delete;
        ReadInFlight& operator=(const ReadInFlight&) = delete;
        ~ReadInFlight();

    private:
        Database& database_;
        uint64_t ticket_;
    };
    // Waits for the reads in flight when called; reads that begin meanwhile
    // do not hold the writer, so a steady stream of reads cannot stall it.
    // Called without `lock` held.
    void let_reads_finish(std::chrono::milliseconds most);
    int reads_in_flight();

    database_admission::DatabaseAdmission* database_admission() const { return admission_.get(); }
    // Swaps the admission lease (the pre-upgrade checkpoint takes an
    // exclusive one in place of the shared one).
    void replace_database_admission(std::unique_ptr<database_admission::DatabaseAdmission> admission) {
        admission_ = std::move(admission);
    }
    // A pending clean-up of an unfinished checkpoint inspection.
    std::function<bool()> upgrade_cleanup;

protected:
    // Reads or creates the database epoch and the mutation epoch rule.
    void load_epoch(startup::StartupProgress* startup);
    // Opens both reader registries on the current file.
    void open_reader_registries();
    void check_report_available() const;
    static std::string fresh_id();

    bool closed_ = false;
    int64_t report_generation_ = 0;
    std::string read_revision_id_;
    std::unique_ptr<database_admission::DatabaseAdmission> admission_;
    std::unique_ptr<readers::ReportReaderRegistry> report_readers_;
    std::unique_ptr<readers::ReportReaderRegistry> archive_readers_;

private:
    std::string manual_import_owner_;
    std::mutex reads_mutex_;
    std::condition_variable reads_done_;
    uint64_t next_read_ = 0;
    std::set<uint64_t> reads_;  // tickets of the reads in flight
};

}  // namespace qm::database
