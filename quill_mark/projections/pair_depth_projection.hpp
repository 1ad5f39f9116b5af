#pragma once
// Same-clock pair depth in storage: one header per hand (a child of the
// research header), one row per recorded decision with the actor's values
// and one row per decision and other declared seat with the opponent's.
// Rows are bound to the hand's digest and to hashes of its typed fact rows
// and declared roster; a hand is published atomically behind a "building"
// header, and any later change to its rows or sources removes them, queues
// the hand and raises `pair_depth_generation`.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/projections/pair_depth_core.hpp"
#include "quill_mark/projections/sidecar.hpp"
#include "quill_mark/storage/import/facts.hpp"

namespace qm::pair_depth_projection {

inline constexpr int64_t FORMAT_VERSION = 1;
inline constexpr std::string_view FORMAT_KEY = "pair_depth_format";
inline constexpr std::string_view GENERATION_KEY = "pair_depth_generation";
inline constexpr int64_t RESEARCH_FORMAT = 3;
inline constexpr int64_t POSITION_VERSION = 3;
inline constexpr int64_t MAX_FACT_BYTES = 2097152;

inline constexpr const char* UNSUPPORTED = "Unsupported or partial pair-depth projection; preserve the database";
inline constexpr const char* EXHAUSTED = "Pair-depth generation unavailable or exhausted";
inline constexpr const char* FACTS_CHANGED = "Pair-depth typed source facts changed";

using Check = std::function<void()>;

// ---- Storage -------------------------------------------------------------------

// {id, version, contract_hash}: what every holder of pair rows agrees on.
nlohmann::json pin();

// The stored generation, "missing" when absent; a runtime error when invalid.
std::string generation(core::Connection& db);
// False when nothing of the projection exists, true when all of it exists
// exactly; anything partial, extra or altered is refused.
bool schema_ready(core::Connection& db);
// Inside the caller's transaction only.
void install_schema(core::Connection& db);
// The 36 objects in installation order (tests compare and damage them).
std::vector<sidecar::Object> expected_objects();

// ---- Publication ---------------------------------------------------------------

// What a value was computed from, as canonical JSON texts and their hashes.
struct Bindings {
    std::string source_digest;
    std::string identity;  // [room, hand_id, family, variant, ruleset_id, currency, unit_scale, status, ...]
    std::string roster;    // [{player, seat}] by seat, then name
    std::map<std::string, std::string> positions;
    std::string facts;  // the fact bag
    std::string roster_sha256;
    std::string fact_binding_sha256;
};

// The fact bag and roster the import's writers store for a hand, computed
// ahead from the record and projection they write them from.
struct WrittenSources;

// The producer value: the core envelope under its contract, with bindings.
struct Value {
    int64_t schema_version = 1;
    nlohmann::json contract;
    pair_depth_core::Envelope envelope;
    Bindings bindings;
    // Set for a value published in the savepoint that writes the hand's
    // facts and roster from the same record and projection: the guard
    // checks these instead of reading the rows back. Also set, to be
    // compared with the rows read back, for a value checked ahead.
    std::shared_ptr<const WrittenSources> written;
};

// Runs the core on a hand whose canonical literal and digest are known (or
// computed here) and binds the result. `projected`, when given, is the fact
// projection of exactly this hand.
Value project(const nlohmann::json& hand, const std::vector<facts::DecisionFact>& decisions,
              const nlohmann::json& validation, const Check& check = {},
              std::optional<std::string_view> source_digest = std::nullopt,
              std::optional<std::string_view> source_literal = std::nullopt,
              const facts::Projection* projected = nullptr);

// Binds to `value` the fact rows of `projected` and the roster of `hand` as
// the import's writers store them (see Value::written).
void expect_written(Value& value, const nlohmann::json& hand, const facts::Projection& projected);

// Checks and collapses `value`'s rows ahead, against the fact rows of
// `projected` and the roster of `hand`, off the writer: the publication
// still reads the stored facts and roster back, and uses these rows only
// where what it read is the same.
void check_ahead(Value& value, const nlohmann::json& hand, const facts::Projection& projected);

// Publishes one hand inside the caller's transaction: false (nothing
// written) when the projection is not installed; refusals are value errors.
bool write_rows(core::Connection& db, int64_t row_id, std::string_view digest, const Value& value,
                const Check& check = {});
bool write_rows(sidecar::Statements& sql, int64_t row_id, std::string_view digest, const Value& value,
                const Check& check = {});
// Publishes an "unavailable" header built from stored data alone.
bool write_unavailable(core::Connection& db, int64_t row_id, std::string_view digest, std::string_view reason,
                       const Check& check = {});
bool write_unavailable(sidecar::Statements& sql, int64_t row_id, std::string_view digest, std::string_view reason,
                       const Check& check = {});

// schema_ready, remembered per connection while the schema is unchanged.
bool installed(sidecar::Statements& sql);
// Whether publications can be bound now: position labels are at the
// version pair rows certify (a migration rewrites them before it records
// that version).
bool positions_current(sidecar::Statements& sql);

// The state of the hand's current header ("building", "known" or
// "unavailable"), or nullopt when it has none and its values are pending.
// Current: bound to the hand's digest, this format, research format 3,
// this contract and position version 3.
std::optional<std::string> current_state(core::Connection& db, int64_t row_id);

}  // namespace qm::pair_depth_projection
