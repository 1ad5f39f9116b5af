#pragma once
// The stakes a hand's own source reports (header blinds or bets, or blinds a
// canonical JSON source declares), kept as a disposable per-hand projection
// with one revision counter shared with the game context. Values the source
// does not report are recorded unknown (null), never guessed.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/storage/import/source_binding.hpp"
#include "quill_mark/storage/statement_cache.hpp"

namespace qm::native_recorded_stakes {
class NativeWriter;
}

namespace qm::recorded_stakes {

inline constexpr int STAKES_VERSION = 1;
inline constexpr int64_t SAFE_INTEGER_MAX = 9007199254740991;  // 2^53 - 1
inline constexpr size_t HEADER_LIMIT_BYTES = 8192;
inline constexpr size_t SOURCE_LIMIT_BYTES = 16777216;
inline constexpr size_t READ_CHUNK_BYTES = 65536;
inline constexpr size_t IDENTITY_TEXT_LIMIT = 160;
inline constexpr std::array<std::string_view, 6> VALUE_FIELDS = {
    "small_blind", "big_blind", "small_bet", "big_bet", "ante_amount", "ante_mode"};

inline constexpr const char* INVALID_ISSUE = "Recorded stakes metadata is invalid or contradicts the retained source.";
inline constexpr const char* UNAVAILABLE_ISSUE = "Recorded stakes metadata is unavailable for this retained hand.";
inline constexpr const char* STORAGE_ERROR = "Recorded stakes storage is missing, invalid or has an unsupported layout.";
inline constexpr const char* REVISION_EXHAUSTED = "Recorded stakes revision is unavailable or exhausted";

extern const std::string TABLE_SQL;
extern const std::string INDEX_SQL;
extern const std::string REVISION_TABLE_SQL;
// The body shared by every trigger that advances the revision counter
// (constant so that the native triggers can be built from it at start-up).
inline constexpr const char* ADVANCE_SQL =
    "UPDATE recorded_stakes_revision SET revision=revision+1 WHERE id=1 AND typeof(revision)='integer' AND "
    "revision>=0 AND revision<9007199254740991; SELECT CASE WHEN changes()!=1 THEN RAISE(ABORT,'Recorded stakes "
    "revision is unavailable or exhausted') END;";
extern const std::string INSERT_TRIGGER_SQL;
extern const std::string UPDATE_TRIGGER_SQL;
extern const std::string DELETE_TRIGGER_SQL;
extern const std::string SOURCE_UPDATE_TRIGGER_SQL;
extern const std::string CONTEXT_INSERT_TRIGGER_SQL;
extern const std::string CONTEXT_UPDATE_TRIGGER_SQL;
extern const std::string CONTEXT_DELETE_TRIGGER_SQL;

// The `recorded_stakes` record. Version 2 records come from native club
// headers (native_recorded_stakes).
struct RecordedStakes {
    int schema_version = STAKES_VERSION;
    std::optional<std::string> betting;
    std::optional<std::string> currency;
    std::optional<int64_t> unit_scale;
    std::optional<int64_t> small_blind;
    std::optional<int64_t> big_blind;
    std::optional<int64_t> small_bet;
    std::optional<int64_t> big_bet;
    std::optional<int64_t> ante_amount;
    std::string ante_mode = "unknown";
    std::string basis = "unknown";
    std::optional<std::string> issue;

    nlohmann::json to_json() const;
    // The compact JSON kept in the `data` column.
    std::string data() const;
    bool operator==(const RecordedStakes&) const = default;
};

// The hand's identity (betting, currency, unit scale) with every value
// unknown and the given issue.
RecordedStakes unknown_record(const nlohmann::json& hand, std::optional<std::string> issue);

// Creates what is missing and admits what exists, inside the caller's
// transaction. With include_native, the native storage is installed too.
void install_schema(core::Connection& db, bool include_native = true);
// Read-only admission of the stored layout and the counter.
void assert_schema(core::Connection& db, bool include_native = true);
// The shared counter of recorded stakes and game-context changes.
int64_t metadata_revision(core::Connection& db);

RecordedStakes derive_stakes(const nlohmann::json& hand, std::string_view raw_text);

// derive_stakes computed ahead of the write (on another thread, say).
using DerivedStakes = source_binding::Derived<RecordedStakes>;
DerivedStakes derive_ahead(const nlohmann::json& hand, std::string_view raw_text);

// Writes the stakes rows of stored hands with cached statements; one writer
// serves a whole import on one connection.
class StakesWriter {
public:
    explicit StakesWriter(core::Connection& db);
    // On statements kept by the caller (across the jobs of an import batch).
    explicit StakesWriter(statement_cache::StatementCache& statements);
    ~StakesWriter();
    StakesWriter(const StakesWriter&) = delete;
    StakesWriter& operator=(const StakesWriter&) = delete;
    // Derives and stores the rows of one stored hand inside the caller's
    // transaction; returns the native record when one was written, else
    // the derived one.
    RecordedStakes write(int64_t hand_row_id, const nlohmann::json& hand, std::string_view canonical_digest,
                         std::string_view raw_text);
    // The same for a hands row the caller has just written in this
    // transaction from exactly `hand` under `canonical_digest` and
    // `raw_text` (whose SHA-256 is `raw_sha256`), with `derived` derived
    // from that hand and text: nothing is read back.
    RecordedStakes write_trusted(int64_t hand_row_id, const nlohmann::json& hand, std::string_view canonical_digest,
                                 std::string_view raw_text, std::string_view raw_sha256,
                                 const DerivedStakes& derived);
    // Upserts one legacy row as given (the backfill derives from the stored
    // row itself, so it has nothing to bind).
    void store(int64_t hand_row_id, const RecordedStakes& record, std::string_view canonical_digest,
               std::string_view raw_sha256);

private:
    RecordedStakes store_with_native(int64_t hand_row_id, const RecordedStakes& record, const nlohmann::json& hand,
                                     std::string_view canonical_digest, std::string_view raw_text,
                                     std::string_view raw_sha256);

    std::unique_ptr<statement_cache::StatementCache> own_;
    statement_cache::StatementCache* statements_;
    core::Connection* db_;
    std::unique_ptr<native_recorded_stakes::NativeWriter> native_;
};

RecordedStakes write_stakes(core::Connection& db, int64_t hand_row_id, const nlohmann::json& hand,
                            std::string_view canonical_digest, std::string_view raw_text);

// Refuses a duplicate import whose source reports other stakes than the
// stored hand's source.
void assert_duplicate_compatible(core::Connection& db, int64_t stored_hand_row_id, const nlohmann::json& hand,
                                 std::string_view raw_text);

// Fills missing and stale rows inside the caller's transaction; returns the
// number of hands written.
int64_t backfill(core::Connection& db, const std::function<void()>& check = {});

// SQL pieces through which every reader joins stored stakes.
struct Projection {
    std::string join;                      // the two LEFT JOINs
    std::array<std::string, 6> values;     // one expression per VALUE_FIELDS entry
    std::string unavailable;               // 0 when a healthy row stands, else 1
    std::string native_healthy;            // condition: the native row counts
    std::string legacy_healthy;            // condition: the legacy row counts
    std::string native_alias;
};
Projection projection_sql(std::string_view hand_alias = "h", std::string_view stakes_alias = "rs");

RecordedStakes read_stakes(core::Connection& db, int64_t hand_row_id, const std::function<void()>& check = {});

}  // namespace qm::recorded_stakes
