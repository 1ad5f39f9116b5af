#pragma once
// The import transaction: one call parses a hand-history text, stores the
// whole source once by its SHA-256, records an import job with its
// provenance and intent, and applies every record in its own savepoint under
// the identity rules of (room, hand id), writing each hand with its derived
// rows. It commits once; a failure leaves no job, no source and no hand, and
// puts the store's revision back.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quill_mark/hands/parser.hpp"
#include "quill_mark/storage/import/capture_revisions.hpp"

namespace qm::core {
class Connection;
}

namespace qm::database {
class Database;
}

namespace qm::facts {
class RememberedTotals;
}

namespace qm::import_prepare {
struct Ahead;
struct Prepared;
}

namespace qm::import_transaction {

inline constexpr const char* NATIVE_REFUSAL =
    "Native archives are manual historical imports without HUD ownership or live capture admission";
inline constexpr const char* UNSUPPORTED_WITHOUT_ADAPTER =
    "Unsupported native records require their explicit source adapter";
inline constexpr const char* CONFLICTING_COMPLETE =
    "Conflicting completed hand: same room/id with different content. Existing record preserved.";
inline constexpr const char* INCOMING_INVALID = "Incoming hand failed validation; existing record preserved.";
inline constexpr const char* RETAINED_STILL_INVALID =
    "Retained source still fails current validation; original history preserved.";

// Each hand's savepoint journals the pages it touches (a few hundred KiB).
// SQLite spills a journal past 64 KiB to a temporary file, which nearly
// halved the import's speed (a one-hand capture import wrote ~2 MiB of
// journal files), and a larger spill size breaks journals that outgrow it;
// so a writer that journals each hand (an import, a maintenance
// publication) keeps its journals in memory by holding temporary storage
// there for its own transaction only, opened before it begins. The setting
// can change only outside a transaction. Changing it while the connection's
// temporary database is open drops its temporary objects (left alone when
// there are any) and makes SQLite read the whole schema again and
// re-prepare every cached statement; the switch closes that database, and
// the store connection never creates temporary objects, so later switches
// are free. Looking at the temporary schema opens it, hence the check of its
// file name (none while closed).
class JournalsInMemory {
public:
    explicit JournalsInMemory(core::Connection& db);
    ~JournalsInMemory();
    JournalsInMemory(const JournalsInMemory&) = delete;
    JournalsInMemory& operator=(const JournalsInMemory&) = delete;

private:
    core::Connection& db_;
    bool set_ = false;
};

// What one import returns. `hud_ownership` stays null until the HUD
// ownership storage exists.
struct ImportResult {
    int64_t imported = 0;
    int64_t duplicates = 0;
    int64_t pending = 0;
    int64_t invalid = 0;
    nlohmann::ordered_json errors = nlohmann::ordered_json::array();
    std::optional<int64_t> unsupported;  // native club imports only
    int64_t job_id = 0;
    nlohmann::json hud_ownership;
    nlohmann::json source_provenance;
    std::optional<int64_t> retry_of_job_id;
    nlohmann::json capture_revision;  // captured open records only

    // The result's fields in their documented order.
    nlohmann::ordered_json to_json() const;
};

// One import call as the store receives it. The capture arguments come only
// from a folder watcher's checked reader.
struct ImportRequest {
    std::string_view text;
    std::string filename = "pasted history";
    bool provisional = false;
    nlohmann::json capture_source;
    nlohmann::json selection;  // a source selection, or null for automatic detection
    nlohmann::json hud_source;  // a source-review ticket, or null
    nlohmann::json hud_capture_root;
    nlohmann::json capture_revision;  // anything here is refused: frames come typed
    std::optional<capture_revisions::CaptureFrame> capture_frame;
};

// How much of the work that depends on nothing stored runs ahead on worker
// threads: AUTO_WORKERS picks the hardware's count (at most 8); 0 keeps all
// of it on the importing thread; 1 or more is a ceiling.
inline constexpr int AUTO_WORKERS = -1;
struct Tuning {
    int workers = AUTO_WORKERS;
};

// The canonical text of a hand record.
std::string stable_hand(const nlohmann::json& hand);

ImportResult import_text(database::Database& store, const ImportRequest& request, const Tuning& tuning = {});

// Re-imports the stored source of `job_id` as a new job, after verifying
// the retry token against the job's current metadata.
ImportResult retry_import(database::Database& store, int64_t job_id, std::string_view token, const Tuning& tuning = {});

// For callers that already hold the store lock: runs `body` in one
// transaction block (commit when it returns, rollback when it throws) and
// puts the store's revision back when it fails; its savepoint journals are
// kept in memory.
void run_import_transaction(database::Database& store, const std::function<void()>& body);

struct ApplyOptions {
    bool provisional = false;
    std::optional<int64_t> retry_of;
    nlohmann::json hud_source;  // normalised ticket or null
    nlohmann::json capture_source;  // the validated capture source or null
    nlohmann::json hud_capture_root;
    // The manual range ({id, ordinal, lease}) a background manual import
    // makes this job from, or null.
    nlohmann::json manual_source;
    // The stored pending row an owned open capture may replace in place.
    std::optional<int64_t> capture_replacement_row;
    // Called at safe points; the store's availability check when empty.
    std::function<void()> check;
    Tuning tuning;
    // Records prepared before the transaction, by index (see
    // import_prepare::Pipeline); each is consumed when it is used.
    std::vector<std::optional<import_prepare::Ahead>>* prepared = nullptr;
    // When given, records applied on this thread are moved here instead of
    // being freed under the caller's lock.
    std::vector<import_prepare::Prepared>* spent = nullptr;
    // The player totals the caller's transaction has stored so far, kept
    // across its jobs; null: remembered for this job only.
    facts::RememberedTotals* totals = nullptr;
    // Runs before a record whose identity is already stored is applied,
    // outside its savepoint (the bulk road brings its triggers back).
    std::function<void()> before_stored_identity;
};

// Applies already parsed records inside the caller's open transaction and
// never commits. `records` is consumed.
ImportResult apply_import_hands(database::Database& store, parser::ParseResults& records, std::string_view text,
                                std::string_view filename, const nlohmann::json& provenance,
                                const ApplyOptions& options);

}  // namespace qm::import_transaction
