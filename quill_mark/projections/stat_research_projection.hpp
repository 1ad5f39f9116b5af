#pragma once
// The research decision context: for every recorded decision of a complete,
// validated hand, what the actor could know before acting (the last replay
// frame before the decision) and what was recorded around it, as labelled
// text and one JSON context document. It heads the research family: the
// later-reveal, stack-depth, choice-stream and pair-depth side tables hang
// off its header, share its queue `stat_research_pending`, and are computed
// and written with it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/projections/line_prefix_projection.hpp"
#include "quill_mark/projections/pair_depth_projection.hpp"
#include "quill_mark/projections/revealed_range_projection.hpp"
#include "quill_mark/projections/sidecar.hpp"
#include "quill_mark/projections/stack_depth_projection.hpp"
#include "quill_mark/storage/import/facts.hpp"

namespace qm::stat_research_projection {

inline constexpr int64_t FORMAT_VERSION = 3;
inline constexpr std::string_view STORAGE_VERSION = "2";
inline constexpr std::string_view FORMAT_KEY = "stat_research_format";
inline constexpr std::string_view GENERATION_KEY = "stat_research_generation";
inline constexpr int64_t MAX_HAND_BYTES = 524288;
inline constexpr int64_t MAX_EVENTS = 4096;
inline constexpr int64_t MAX_PLAYERS = 64;

inline constexpr const char* LIMITS_REASON = "source exceeds bounded research limits";
inline constexpr const char* REPLAY_REASON = "complete validated replay required";
inline constexpr const char* ACTOR_MISSING = "Research decision actor missing from replay";
inline constexpr const char* EXHAUSTED = "Research generation unavailable or exhausted; preserve the database";

using Check = std::function<void()>;

struct Value {
    std::string state = "unavailable";
    std::optional<std::string> reason;
    std::vector<sidecar::ResearchRow> rows;
    // The derived side tables' values; absent for an unavailable hand.
    std::optional<revealed_range_projection::Value> revealed_range;
    std::optional<stack_depth_projection::Value> stack_depth;
    std::optional<line_prefix_projection::Value> line_prefix;
    std::optional<pair_depth_projection::Value> pair_depth;
};

// What pair depth binds its rows to, when the caller has it: the stored
// digest and canonical text, and the fact projection of exactly this hand.
struct PairSource {
    std::optional<std::string_view> digest;
    std::optional<std::string_view> literal;
    const facts::Projection* projected = nullptr;
};

// "missing" or the generation; a runtime error for an invalid one.
std::string generation(core::Connection& db);
// False when not installed (or a clean legacy layout); raises for a damaged
// layout, version or generation.
bool schema_ready(core::Connection& db);
// schema_ready, remembered per statement cache while the schema is unchanged.
bool installed(sidecar::Statements& sql);
// Inside the caller's transaction only; creates, completes or upgrades.
void install_schema(core::Connection& db);

// Pure apart from validating the hand when no validation (stored form) is
// given. Raises ACTOR_MISSING when a decision's actor is not in its frame.
Value project(const nlohmann::json& hand, const std::vector<facts::DecisionFact>& decisions,
              const nlohmann::json* validation = nullptr, const Check& check = {},
              const std::optional<std::string>& terminal_unavailable_reason = std::nullopt,
              const PairSource& pair_source = {});

// Replaces one hand's research rows and its side tables' rows with `value`,
// inside the caller's transaction.
void write_rows(core::Connection& db, int64_t row_id, std::string_view digest, const Value& value);
void write_rows(sidecar::Statements& sql, int64_t row_id, std::string_view digest, const Value& value);

// The import-time publication of one complete hand (after its facts): true
// when rows were written; false when not installed or not a complete hand.
bool publish_hand(core::Connection& db, int64_t row_id, const nlohmann::json& hand,
                  const std::vector<facts::DecisionFact>& decisions, const nlohmann::json* validation = nullptr,
                  const facts::Projection* projected = nullptr);

// The value publish_hand would compute for a hand with this canonical text,
// computed ahead; bound to the digest it was computed for.
struct Prepared {
    std::string digest;
    Value value;
};
std::shared_ptr<const Prepared> prepare(const nlohmann::json& hand, const facts::Projection& projected,
                                        const nlohmann::json& validation, std::string_view digest,
                                        std::string_view canonical);
// publish_hand, with a value computed ahead when one is given: only for the
// import's trusted road, where the hand row was written in this savepoint
// from exactly the record, canonical text and digest the value was computed
// for, so the row is not read back.
bool publish_prepared(sidecar::Statements& sql, int64_t row_id, const nlohmann::json& hand,
                      const facts::Projection& projected, const nlohmann::json* validation, const Prepared* prepared);

// Stored layout texts (tests compare and damage them).
std::vector<sidecar::Object> expected_objects();
std::vector<sidecar::Object> legacy_objects();

}  // namespace qm::stat_research_projection
