#pragma once
// Stored terminal card knowledge: one row per stored hand holding the
// knowledge result of its last validation, bound to the digest of its
// canonical text and the SHA-256 of its source text. A trigger deletes the
// row as soon as the hand's identity or bytes change; readers compare a row
// with the hand's current bytes and validation before trusting it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/storage/schema/layout.hpp"
#include "quill_mark/storage/statement_cache.hpp"

namespace qm::history_knowledge_store {

inline constexpr int64_t KNOWLEDGE_VERSION = 1;
inline constexpr std::string_view TABLE = "hand_history_knowledge";
inline constexpr std::string_view TRIGGER = "history_knowledge_taint";

inline constexpr std::string_view TABLE_DDL =
    "CREATE TABLE hand_history_knowledge (\n"
    "    hand_row_id INTEGER PRIMARY KEY REFERENCES hands(id) ON DELETE CASCADE,\n"
    "    knowledge_version INTEGER NOT NULL CHECK(typeof(knowledge_version)='integer' AND knowledge_version>=1),\n"
    "    canonical_digest TEXT NOT NULL,\n"
    "    raw_sha256 TEXT NOT NULL,\n"
    "    data TEXT NOT NULL\n"
    ")";
inline constexpr std::string_view TRIGGER_DDL =
    "CREATE TRIGGER history_knowledge_taint AFTER UPDATE OF id, canonical, raw_text, digest ON hands\n"
    "WHEN OLD.id IS NOT NEW.id OR OLD.canonical IS NOT NEW.canonical OR OLD.raw_text IS NOT NEW.raw_text\n"
    "    OR OLD.digest IS NOT NEW.digest\n"
    "BEGIN\n"
    "    DELETE FROM hand_history_knowledge WHERE hand_row_id IN (OLD.id, NEW.id);\n"
    "END";

class HistoryKnowledgeError : public core::ValueError {
public:
    using ValueError::ValueError;
};

inline constexpr std::string_view UNSUPPORTED_LAYOUT =
    "Terminal source knowledge storage has an unsupported layout; preserve this database";
inline constexpr std::string_view UNSUPPORTED_VERSION =
    "Terminal source knowledge version is unsupported; use the matching Quillmark version";
inline constexpr std::string_view MISSING_OR_STALE =
    "Terminal source knowledge is missing or stale; preserve the database for reconstruction";

// Inside the migration transaction: creates the table and the trigger, or
// admits an exact existing layout (anything partial or changed is refused).
void install_schema(core::Connection& db);

// Verifies the layout and the row versions; with `require_complete`, also
// that every hand has a row bound to its current digest.
void assert_schema(core::Connection& db, const layout::Check& check = {}, bool require_complete = false);

// The same refusals as assert_schema with `require_complete`, for the open of
// a database that needs no upgrade, without reading hand rows: every writer
// binds a row to its hand's current digest and the taint trigger deletes it
// whenever the hand changes, so a hand without a current row is a hand
// without a row. Rows and hands are counted through their b-trees, and only
// when they differ are the digests compared.
void assert_schema_at_open(core::Connection& db, const layout::Check& check = {});

// Writes or refreshes the row of hand `row_id` from the `history_knowledge`
// of `validation` (the validation object as stored) and returns the record.
// The hands row must already hold exactly this hand, digest, source text and
// validation, in the same open transaction.
nlohmann::json write_knowledge(core::Connection& db, int64_t row_id, const nlohmann::json& hand,
                               std::string_view digest, std::string_view raw_text,
                               const nlohmann::json& validation, const layout::Check& check = {});

// The checked record, or an invalid record ("none" basis) that carries the
// reason why the stored row cannot be trusted. Report read errors pass
// through.
nlohmann::json read_knowledge(core::Connection& db, int64_t row_id, const layout::Check& check = {});

// Adds the knowledge to one hand detail; an untrusted record also removes
// the history-summary frames from the detail's validation.
nlohmann::json decorate_detail(core::Connection& db, int64_t row_id, nlohmann::json detail,
                               const layout::Check& check = {});

// Raises when an incoming duplicate of stored hand `row_id` brings terminal
// knowledge that the retained knowledge does not already hold.
void assert_duplicate_compatible(core::Connection& db, int64_t row_id, const nlohmann::json& hand,
                                 std::string_view raw_text, const nlohmann::json& validation,
                                 const layout::Check& check = {});

// Re-validates every stored hand and compares knowledge, validation and
// status; returns the number of hands audited. Writes nothing.
int64_t audit_knowledge(core::Connection& db, const layout::Check& check = {});
// The same audit with the hands shared out among `workers` threads in
// ranges of `range` ids taken in turn, each thread reading through its own
// connection from `open` (of the same committed database as `db`, on which
// the layout is checked). The first failure, or a raise of `check`, stops
// the others and is passed on.
int64_t audit_knowledge_parallel(core::Connection& db, const layout::Check& check,
                                 const std::function<std::unique_ptr<core::Connection>()>& open, int workers,
                                 int64_t range = 256);
// audit_knowledge_parallel over the committed database file at `path` (the
// one `db` has open): a read-only connection for each thread, one thread
// per core up to eight.
int64_t audit_knowledge_file(core::Connection& db, const std::string& path, const layout::Check& check);

// write_knowledge with its statements prepared once, for the import road.
// `stored_validation`, when given, is the encoded validation the caller
// wrote into the row; it is compared byte for byte instead of decoded.
class KnowledgeWriter {
public:
    explicit KnowledgeWriter(core::Connection& db)
        : own_(std::make_unique<statement_cache::StatementCache>(db)), cache_(own_.get()) {}
    // On statements kept by the caller (across the jobs of an import batch),
    // which also keep the layout verdict.
    explicit KnowledgeWriter(statement_cache::StatementCache& cache) : cache_(&cache) {}
    nlohmann::json write_knowledge(int64_t row_id, const nlohmann::json& hand, std::string_view digest,
                                   std::string_view raw_text, const nlohmann::json& validation,
                                   const layout::Check& check = {},
                                   const core::SqlValue* stored_validation = nullptr);
    // The same row for a hands row the caller has just written in this
    // transaction from exactly `hand` (its canonical text being
    // stable_canonical(hand) and `digest` that text's SHA-256), the source
    // whose SHA-256 is `raw_sha256`, and `validation`: nothing of the hand is
    // read back, only the version of a knowledge row already there.
    nlohmann::json write_trusted(int64_t row_id, const nlohmann::json& hand, std::string_view digest,
                                 std::string_view raw_sha256, const nlohmann::json& validation,
                                 const layout::Check& check = {});

private:
    // The schema cookie of the last layout check, kept with the statements.
    std::optional<int64_t> verified_cookie() const;
    void verified(std::optional<int64_t> cookie);

    std::unique_ptr<statement_cache::StatementCache> own_;
    statement_cache::StatementCache* cache_;
};

}  // namespace qm::history_knowledge_store
