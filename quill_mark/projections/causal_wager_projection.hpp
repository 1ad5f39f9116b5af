#pragma once
// The stored price-origin ledger of every complete pure-draw hand: one
// header per hand, one row per betting choice and one per money event, each
// bound to the exact stored source (its digest), to the hand's stored fact
// rows and roster (by hashes) and to every earlier money event (a hash
// chain), so that one decision's price can be proved again from storage
// alone. Its own tables, queue, generation and background scan cursor;
// every other complete hand gets a refusal header. Readers never decode.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/projections/causal_wager_ledger.hpp"
#include "quill_mark/projections/sidecar.hpp"
#include "quill_mark/storage/import/facts.hpp"

namespace qm::causal_wager_projection {

inline constexpr int64_t FORMAT_VERSION = 1;
inline constexpr std::string_view FORMAT_KEY = "causal_wager_format";
inline constexpr std::string_view GENERATION_KEY = "causal_wager_generation";
inline constexpr std::string_view CURSOR_KEY = "causal_wager_scan_cursor";
inline constexpr int64_t MAX_HAND_BYTES = 524288;
inline constexpr int64_t MAX_BATCH_BYTES = 2097152;
inline constexpr int64_t MAX_REVISION = 9007199254740991;
inline constexpr int64_t VALIDATION_VERSION = 6;
inline constexpr int64_t FACT_VERSION = 10;

using Check = std::function<void()>;

struct Header {
    std::string source_digest;
    std::optional<int64_t> source_schema_version;
    std::optional<std::string> source_family;
    std::optional<std::string> fact_binding_sha256;
    std::optional<std::string> roster_sha256;
    std::optional<int64_t> source_event_count;
    int64_t decision_count = 0;
    std::string state = "unavailable";  // "known" or "unavailable"
    std::optional<std::string> reason;
    std::string proof_rows_sha256;
};

struct Decision {
    causal_wager_ledger::DecisionRow row;
    std::string proof_sha256;
};

struct Transition {
    causal_wager_ledger::TransitionRow row;
    std::string previous_sha256;
    std::string transition_sha256;
};

struct Value {
    Header header;
    std::vector<Decision> rows;
    std::vector<Transition> transitions;
};

// The stored columns of a decision and of a money transition row, in order
// ("a, b, ..."), and one selected row as a map by those names.
extern const char* const DECISION_COLUMNS;
extern const char* const TRANSITION_COLUMNS;
nlohmann::json row_json(const core::Statement& row, std::string_view columns);

// SHA-256 (64 lower-case hex) of the canonical JSON text of `value`.
std::string canonical_hash(const nlohmann::json& value);

// Storage that exists but is damaged (a partial or altered namespace, an
// unreadable generation or cursor). A runtime error of its own type so that
// a route can refuse it instead of failing.
class StorageDamaged : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// False when neither an object of the namespace nor a meta key exists; true
// when the layout is exact; StorageDamaged otherwise.
bool schema_ready(core::Connection& db);
// The migration's refusals, given the stored schema before any change.
void preflight_schema(core::Connection& db, int64_t version);
// Inside the caller's transaction: the 29 objects and the meta rows.
void install_schema(core::Connection& db);
// Ready, and a stored schema of "45", "46" or "47".
bool capability(core::Connection& db);
std::string generation(core::Connection& db);
int64_t scan_cursor(core::Connection& db);

// The stored fact bag of a hand; value errors past its bounds. Callers that
// read many hands pass their statement cache: preparing the reads again for
// every hand cost more than reading the rows.
nlohmann::json fact_inputs(core::Connection& db, int64_t row_id);
nlohmann::json fact_inputs(statement_cache::StatementCache& sql, int64_t row_id);
// One table of the bag (decision, participant, summary) as a caller already
// read it: each row's values in the stored read's order, the places of the
// table's fact columns in them (the hand row id's first) and the rows'
// summed stored bytes (SQLite's length of each value as a blob).
struct FactTable {
    std::vector<const std::vector<core::SqlValue>*> rows;
    std::vector<int> places;
    int64_t bytes = 0;
};
// `canonical_hash` of `fact_inputs` for the same rows and the same value
// errors, written straight from the rows as the ledger writes its binding:
// verifiers that only compare the hash build no JSON tree.
std::string fact_binding(statement_cache::StatementCache& sql, int64_t row_id);
std::string fact_binding(const std::array<FactTable, 3>& tables, int64_t row_id);

// The refusal value for `reason`; `hand` (when given) fills the source
// schema, family and event count.
Value refusal(std::string_view digest, std::string_view reason, const nlohmann::json* hand = nullptr);

// The rows for a stored hand from its canonical text, with the parsed hand
// and its validation when the caller has them. Never writes; every refusal
// is a value.
Value derive(core::Connection& db, int64_t row_id, std::string_view source, std::string_view digest,
             const nlohmann::json* hand = nullptr, const nlohmann::json* validation = nullptr,
             const Check& check = {});

// Replaces the hand's rows atomically (savepoint "publish_causal_wager")
// and raises the generation.
void write_value(core::Connection& db, int64_t row_id, const Value& value, const Check& check = {});
void write_value(sidecar::Statements& sql, int64_t row_id, const Value& value, const Check& check = {});

// Derives and writes a stored complete hand's rows, then removes its queue
// entry; nothing without storage or for a hand that is not complete.
void publish_hand(core::Connection& db, int64_t row_id, const nlohmann::json& hand,
                  const nlohmann::json* validation = nullptr, const Check& check = {});
void publish_hand(sidecar::Statements& sql, int64_t row_id, const nlohmann::json& hand,
                  const nlohmann::json* validation = nullptr, const Check& check = {});

// What depends on the hand alone, computed ahead by the import's
// preparation workers: the ledger with its canonical texts, the roster hash
// and the fact bag's rows; only the row id's part is left for the writer.
struct Prepared;
std::shared_ptr<const Prepared> prepare(const nlohmann::json& hand, const facts::Projection& projection,
                                        const nlohmann::json& validation, std::string_view digest,
                                        std::string_view canonical);
// publish_hand for the import's trusted road: the hand row, roster and facts
// were written in this savepoint from exactly what `prepared` was computed
// from, so nothing is read back.
void publish_prepared(sidecar::Statements& sql, int64_t row_id, const Prepared& prepared);

struct Proof {
    std::string state;
    std::optional<std::string> reason;
    std::optional<nlohmann::json> proof;
};
// One decision's proof packet. The arguments are taken as received and
// checked exactly.
Proof read_proof(core::Connection& db, const nlohmann::json& hand_row_id, const nlohmann::json& player,
                 const nlohmann::json& event_index, const nlohmann::json& source_digest,
                 std::string_view expected_generation, const nlohmann::json& evidence);

// The stored layout texts (tests compare and damage them).
std::vector<sidecar::Object> expected_objects();

}  // namespace qm::causal_wager_projection
